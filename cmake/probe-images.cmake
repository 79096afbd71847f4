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
veskel_board_probe(semihosting semihosting.S)
veskel_board_probe(semihosting-unknown semihosting.S UNKNOWN_CALL=1)
# Waits on a tick count (tick-wait.S): name, kind of SysTick handler, kind of
# wait, the count at the start.
foreach(probe 1:1:1:0 2:2:1:0 3:3:1:0 4:4:1:0 5:5:1:0 6:6:1:0 7:7:1:0 8:8:1:0 equal-1:1:2:0 equal-3:2:2:0
        lag-1:1:5:0 delay-wrap-1:1:3:0xFFFFFF80 delay-wrap-3:2:3:0xFFFFFF80 equal-wrap-1:1:2:0xFFFFFF80
        minus-wrap-1:1:4:0x7FFFFF80)
  string(REPLACE ":" ";" parts ${probe})
  list(GET parts 0 name)
  list(GET parts 1 handler)
  list(GET parts 2 wait)
  list(GET parts 3 start)
  veskel_board_probe(tick-wait-${name} tick-wait.S HANDLER=${handler} WAIT=${wait} START=${start})
endforeach()
# Waits whose loops store: the same value, or a count in SRAM.
veskel_board_probe(store-wait store-wait.S)
# One image per row of core behaviours.
foreach(row RANGE 1 29)
  veskel_board_probe(core-row-${row} core-rows.S ROW=${row})
endforeach()
# Rows of the SCB, privilege, reset flags and the debug and system blocks.
foreach(row RANGE 1 13)
  veskel_board_probe(arch-row-${row} arch-rows.S ROW=${row})
endforeach()
# Interrupts inside IT blocks, against the same loop without them.
veskel_board_probe(it-irq it-irq.S)
# CCR's trap bits set and cleared in a loop.
veskel_board_probe(ccr-toggle ccr-toggle.S)
# The debug blocks set up once, then written from SysTick: DWT and ITM as state.
veskel_board_probe(itm-ticks itm-ticks.S)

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
