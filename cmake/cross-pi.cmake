# veskel-pi on the simulated wiringPi, cross-built for the Pi's processors
# (64-bit and 32-bit Raspberry Pi OS), so that the tests can run it under
# qemu-user next to the PC's build. Same sources and settings as the presets
# cross-aarch64 and cross-armhf, in <build>/cross-<arch>.
include(ExternalProject)
foreach(cross aarch64:aarch64-linux-gnu:qemu-aarch64 armhf:arm-linux-gnueabihf:qemu-arm)
  string(REPLACE ":" ";" parts ${cross})
  list(GET parts 0 arch)
  list(GET parts 1 triple)
  list(GET parts 2 qemu)
  string(TOUPPER ${arch} ARCH)
  set(what "veskel-pi on ${arch} under ${qemu}")
  veskel_find_program(VESKEL_${ARCH}_GXX ${triple}-g++ g++-${triple} "${what}")
  veskel_find_program(VESKEL_${ARCH}_QEMU ${qemu} qemu-user "${what}")
  if(NOT VESKEL_${ARCH}_GXX OR NOT VESKEL_${ARCH}_QEMU)
    continue()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/cross-${arch})
  ExternalProject_Add(veskel-pi-${arch}
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${dir}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/${triple}.cmake
               -DCMAKE_BUILD_TYPE=Release -DVESKEL_SANITIZE=OFF -DVESKEL_WITH_FW=OFF -DVESKEL_WITH_EMU=OFF
               -DVESKEL_WITH_CROSS=OFF -DVESKEL_WITH_TESTS=OFF
    CMAKE_GENERATOR Ninja
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${dir}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${dir}/veskel-pi ${dir}/libwiringPi.so)
  veskel_test_input(${dir}/veskel-pi ${dir}/libwiringPi.so)
  # For the tests: the program and how to run it.
  set(VESKEL_CROSS_PI_${ARCH} ${dir}/veskel-pi)
  set(VESKEL_CROSS_RUN_${ARCH} ${VESKEL_${ARCH}_QEMU} -L /usr/${triple})
  set(VESKEL_CROSS_TOOLCHAIN_${ARCH} ${CMAKE_SOURCE_DIR}/cmake/${triple}.cmake)
  list(APPEND VESKEL_CROSS_ARCHS ${arch})
endforeach()
