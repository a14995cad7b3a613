# Shared compile settings, linked by every target of the project.
add_library(brisvane_warnings INTERFACE)
target_compile_options(brisvane_warnings INTERFACE -Wall -Wextra -Wpedantic)

# On 32-bit targets (armhf) file offsets, inode numbers and time_t are
# 64-bit as everywhere else: without this, stat() of a file whose inode
# number doesn't fit 32 bits fails with EOVERFLOW, and clock readings end in 2038.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()
# 32-bit ARM: GCC notes that the passing of some iterators changed in GCC 7.1.
# The agent is linked static from objects of one compiler, so it can't matter.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  target_compile_options(brisvane_warnings INTERFACE -Wno-psabi)
endif()

# At most one sanitizer set per build directory: ASan+UBSan, TSan, or the
# fuzzing build (clang: libFuzzer coverage with ASan+UBSan).
option(BRISVANE_SANITIZE "Build with AddressSanitizer and UBSan" OFF)
option(BRISVANE_TSAN "Build with ThreadSanitizer" OFF)
option(BRISVANE_FUZZ "Build the libFuzzer targets in fuzz/ (clang only)" OFF)
if((BRISVANE_SANITIZE AND BRISVANE_TSAN) OR (BRISVANE_FUZZ AND (BRISVANE_SANITIZE OR BRISVANE_TSAN)))
  message(FATAL_ERROR "BRISVANE_SANITIZE, BRISVANE_TSAN and BRISVANE_FUZZ exclude one another")
endif()
if(BRISVANE_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "BRISVANE_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
endif()

add_library(brisvane_sanitizers INTERFACE)
# Sanitizer and fuzzing builds check behaviour, not the shipped code: -O1
# with line tables (what their reports need to name file and line) compiles
# in about 60 % of the time that -O2 with full debug info takes, and CI
# builds the tree three times so.
if(BRISVANE_SANITIZE OR BRISVANE_TSAN OR BRISVANE_FUZZ)
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
endif()
if(BRISVANE_SANITIZE)
  # GCC's uninitialised-use analysis misfires on instrumented standard
  # headers (<regex>), so that one warning is off in this build only.
  # UBSan's vptr check opens a pipe to probe the vtable's memory: in the
  # tests that run the agent out of descriptors, every virtual call of a
  # type not seen before was then reported as an invalid vptr (std::regex's
  # ctype facet, the TLS reload) and the report, with no descriptor for its
  # file, ended the process silently. Those error paths are what ASan is
  # most wanted for, so the vptr check is the one left out.
  target_compile_options(brisvane_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
    -fno-sanitize-recover=all -Wno-maybe-uninitialized)
  target_link_options(brisvane_sanitizers INTERFACE -fsanitize=address,undefined)
elseif(BRISVANE_TSAN)
  # Asio's fences draw -Wtsan; TSan doesn't model them, and no report has
  # come of it in the concurrency tests.
  target_compile_options(brisvane_sanitizers INTERFACE
    -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(brisvane_sanitizers INTERFACE -fsanitize=thread)
elseif(BRISVANE_FUZZ)
  # The libraries get coverage hooks; only the fuzz targets link libFuzzer's main.
  # clang 14's function-type check can't be emitted for coroutine frames
  # ("Cannot represent a difference across sections"), so it stays off.
  target_compile_options(brisvane_sanitizers INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
    -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(brisvane_sanitizers INTERFACE -fsanitize=address,undefined)
endif()

# Debian's build flags for every program (what `dpkg-buildflags` gives with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all on Debian 12, every architecture):
# fortified libc calls, stack protector, format checks, relocations
# read-only and bound at start. Position independence is the compiler's
# default. Fortifying needs the optimizer, so a Debug build goes without it;
# sanitizer and fuzzing builds keep their own instrumentation, whose
# interceptors fortified wrappers would bypass.
if(NOT BRISVANE_SANITIZE AND NOT BRISVANE_TSAN AND NOT BRISVANE_FUZZ)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security -Wdate-time)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()

# Build paths left out of what is built (debug info, the GNU build ID that
# hashes it, any __FILE__), as Debian's reproducible builds map them: the
# same commit builds the same bytes in any folder. Each object names its
# compile folder (the target's binary folder, where make compiles it) "."
# and the sources by their path from there, "../../src/..." for an
# in-tree build folder: the very names the compiler cache passes when it
# rewrites paths relative to the checkout (CCACHE_BASEDIR), so an object
# from the cache, made in another folder, is the same as one compiled here.
# Not quite for armhf, whose assembler-made line tables differ between a
# relative and an absolute source path: its release agent is compiled
# without that rewriting (the Makefile's release_env_armhf).
add_compile_options(
  "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=$<PATH:RELATIVE_PATH,${PROJECT_SOURCE_DIR},$<TARGET_PROPERTY:BINARY_DIR>>"
  "-ffile-prefix-map=$<TARGET_PROPERTY:BINARY_DIR>=.")
