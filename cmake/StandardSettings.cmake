# Shared compile settings, linked by every target of the project.
add_library(brisvane_warnings INTERFACE)
target_compile_options(brisvane_warnings INTERFACE -Wall -Wextra -Wpedantic)

option(BRISVANE_SANITIZE "Build with AddressSanitizer and UBSan" OFF)
add_library(brisvane_sanitizers INTERFACE)
if(BRISVANE_SANITIZE)
  target_compile_options(brisvane_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(brisvane_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
