# Cross toolchain for 32-bit Raspberry Pi OS (armhf; ARMv7 and later): Debian's g++-arm-linux-gnueabihf.
set(VESKEL_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VESKEL_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
