# Shared part of the cross toolchain files: Debian's cross compilers for
# BRISVANE_TRIPLET, and the libraries and .pc files of Debian's multiarch
# packages (libyaml-dev:<arch>, libssl-dev:<arch>, zlib1g-dev:<arch>,
# libboost1.81-dev:<arch>) under /usr/lib/<triplet>. Nothing is copied in by
# hand. Programs built for the target run under qemu-user-static when ctest
# or CMake needs to run them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${BRISVANE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BRISVANE_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${BRISVANE_TRIPLET})
set(CMAKE_CROSSCOMPILING_EMULATOR ${BRISVANE_QEMU})

# pkg-config looks only at the target's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${BRISVANE_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
