# Writes the dynamic list the agent is linked with: every symbol the TLS
# module defines or needs, by its linkage name. The agent then exports
# those of them it defines itself, and the module binds to the agent's:
# its output functions, and the one copy of each inline or template
# variable Asio and Beast keep (a thread's call stack, error categories)
# that both sides must share. The rest of the list names nothing in the
# agent and exports nothing.
# In: NM, MODULE, OUTPUT.
execute_process(COMMAND "${NM}" -D --format=posix "${MODULE}" OUTPUT_VARIABLE listing
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} -D ${MODULE} failed")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(text "{\n")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " .*" "" name "${line}")
  string(REGEX REPLACE "@.*" "" name "${name}")
  if(name MATCHES "^brisvane_tls_")
    continue()
  endif()
  string(APPEND text "  ${name};\n")
endforeach()
string(APPEND text "};\n")
file(WRITE "${OUTPUT}" "${text}")
