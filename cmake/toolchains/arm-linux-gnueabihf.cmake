# armhf (32-bit ARM, hard float):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
# Needs g++-arm-linux-gnueabihf, libyaml-dev:armhf, libssl-dev:armhf,
# zlib1g-dev:armhf and libboost1.81-dev:armhf.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(BRISVANE_TRIPLET arm-linux-gnueabihf)
set(BRISVANE_DEB_ARCH armhf)
set(BRISVANE_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
