# The host build carries its own cross build of the firmware (and of the tests'
# probe images), so that the image, QEMU and emulator tests always run against
# the current sources.
veskel_find_program(VESKEL_ARM_GXX arm-none-eabi-g++ "gcc-arm-none-eabi libstdc++-arm-none-eabi-newlib"
                    "firmware image and its tests")
if(NOT VESKEL_ARM_GXX)
  return()
endif()
include(ExternalProject)
set(VESKEL_FW_DIR ${CMAKE_BINARY_DIR}/fw)
set(VESKEL_FW_ELF ${VESKEL_FW_DIR}/veskel-fw.elf)
set(VESKEL_PROBES_DIR ${VESKEL_FW_DIR}/probes)
ExternalProject_Add(veskel-fw-image
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${VESKEL_FW_DIR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/arm-none-eabi.cmake
             -DVESKEL_TARGET=fw -DCMAKE_BUILD_TYPE=MinSizeRel -DVESKEL_FW_PROBES=ON
  CMAKE_GENERATOR Ninja
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${VESKEL_FW_ELF})
veskel_test_input(${VESKEL_FW_ELF} ${VESKEL_PROBES_DIR}/probe-ok.elf ${VESKEL_PROBES_DIR}/platform_probe.elf)
