# Cross toolchain for 64-bit Raspberry Pi OS (arm64): Debian's g++-aarch64-linux-gnu.
set(VESKEL_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VESKEL_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
