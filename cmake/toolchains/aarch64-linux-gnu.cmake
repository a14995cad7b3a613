# arm64: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# Needs g++-aarch64-linux-gnu, libyaml-dev:arm64, libssl-dev:arm64,
# zlib1g-dev:arm64 and libboost1.81-dev:arm64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(BRISVANE_TRIPLET aarch64-linux-gnu)
set(BRISVANE_DEB_ARCH arm64)
set(BRISVANE_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
