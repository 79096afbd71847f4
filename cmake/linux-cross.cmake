# What the Raspberry Pi OS cross toolchains share. The including file sets
# VESKEL_CROSS_TRIPLE (Debian's g++-TRIPLE), CMAKE_SYSTEM_PROCESSOR and
# VESKEL_CROSS_QEMU (the qemu-user program that runs its programs).
# Libraries and headers come from /usr/TRIPLE (the compiler's own) and from the
# prefixes in CMAKE_PREFIX_PATH (e.g. a cross-built wiringPi), never from the PC.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${VESKEL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VESKEL_CROSS_TRIPLE}-g++)

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VESKEL_CROSS_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs of this build run on the PC under qemu-user (Debian's qemu-user).
set(CMAKE_CROSSCOMPILING_EMULATOR ${VESKEL_CROSS_QEMU} -L /usr/${VESKEL_CROSS_TRIPLE})
