# The host build carries its own cross build of the firmware, so that the image,
# QEMU and emulator tests always run against the current sources.
find_program(VESKEL_ARM_GXX arm-none-eabi-g++)
if(NOT VESKEL_ARM_GXX)
  message(FATAL_ERROR "arm-none-eabi-g++ not found: install gcc-arm-none-eabi and "
                      "libnewlib-arm-none-eabi (scripts/install-deps does), or configure "
                      "with -DVESKEL_WITH_FW=OFF")
endif()
include(ExternalProject)
set(VESKEL_FW_DIR ${CMAKE_BINARY_DIR}/fw)
set(VESKEL_FW_ELF ${VESKEL_FW_DIR}/veskel-fw.elf)
ExternalProject_Add(veskel-fw-image
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${VESKEL_FW_DIR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/arm-none-eabi.cmake
             -DVESKEL_TARGET=fw -DCMAKE_BUILD_TYPE=MinSizeRel
  CMAKE_GENERATOR Ninja
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${VESKEL_FW_ELF})
