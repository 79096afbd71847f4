# Probe images of the emulator and platform-layer tests, built in the firmware's
# cross build so that they get the toolchain file's processor and flags.
# They land in <build>/probes; the host build's tests read them from there.
set(VESKEL_PROBES_DIR ${CMAKE_BINARY_DIR}/probes)

# Board emulator probes: hand-written assembly, one image per fault kind.
set(board_images ${PROJECT_SOURCE_DIR}/tests/board/images)
function(veskel_board_probe name source)
  add_executable(${name} ${board_images}/${source})
  target_compile_definitions(${name} PRIVATE ${ARGN})
  target_link_options(${name} PRIVATE -nostdlib -T${board_images}/probe.ld)
  set_target_properties(${name} PROPERTIES
    SUFFIX .elf
    LINK_DEPENDS ${board_images}/probe.ld
    RUNTIME_OUTPUT_DIRECTORY ${VESKEL_PROBES_DIR})
endfunction()
foreach(probe ok:0:200 read-unmapped:1:20 write-flash:2:20 undefined-instruction:3:20 breakpoint:4:20)
  string(REPLACE ":" ";" parts ${probe})
  list(GET parts 0 name)
  list(GET parts 1 fault)
  list(GET parts 2 after)
  veskel_board_probe(probe-${name} probe.S FAULT=${fault} FAULT_AFTER=${after})
endforeach()
veskel_board_probe(masked-poll masked-poll.S)
# Waits on a tick count, one image per kind of SysTick handler.
foreach(handler RANGE 1 6)
  veskel_board_probe(tick-wait-${handler} tick-wait.S HANDLER=${handler})
endforeach()
# Waits whose loops store: the same value, or a count in SRAM.
veskel_board_probe(store-wait store-wait.S)
# One image per row of core behaviours.
foreach(row RANGE 1 15)
  veskel_board_probe(core-row-${row} core-rows.S ROW=${row})
endforeach()

# Platform-layer probe: the platform library with the register tests' own
# vector table and mailbox loop; the tests load the ELF.
set(platform_tests ${PROJECT_SOURCE_DIR}/tests/platform)
add_executable(platform_probe ${platform_tests}/probe_image.cpp)
target_link_libraries(platform_probe PRIVATE stm32f1_platform)
# The probe's own memset and memcpy must not be compiled into calls to themselves.
target_compile_options(platform_probe PRIVATE -fno-tree-loop-distribute-patterns)
target_link_options(platform_probe PRIVATE -nostdlib -T${platform_tests}/probe.ld -Wl,-e,probe_reset)
set_target_properties(platform_probe PROPERTIES
  SUFFIX .elf
  LINK_DEPENDS ${platform_tests}/probe.ld
  RUNTIME_OUTPUT_DIRECTORY ${VESKEL_PROBES_DIR})
