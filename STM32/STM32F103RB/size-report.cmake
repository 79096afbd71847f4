# Post-build size report: cmake -DELF=... -DSIZE=... -P size-report.cmake
include(${CMAKE_CURRENT_LIST_DIR}/budget.cmake)
execute_process(COMMAND ${SIZE} ${ELF} OUTPUT_VARIABLE berkeley COMMAND_ERROR_IS_FATAL ANY)
message("${berkeley}")
# Berkeley format: text data bss dec hex filename
string(REGEX MATCH "\n[ \t]*([0-9]+)[ \t]+([0-9]+)[ \t]+([0-9]+)" row "${berkeley}")
if(NOT row)
  message(FATAL_ERROR "cannot read the output of ${SIZE}")
endif()
math(EXPR flash "${CMAKE_MATCH_1} + ${CMAKE_MATCH_2}")
math(EXPR ram "${CMAKE_MATCH_2} + ${CMAKE_MATCH_3}")
message("veskel-fw: flash ${flash} of 131072 bytes (budget ${VESKEL_FW_FLASH_BUDGET}), "
        "RAM ${ram} of 20480 bytes (budget ${VESKEL_FW_RAM_BUDGET}; .data + .bss + stack)")
if(flash GREATER VESKEL_FW_FLASH_BUDGET OR ram GREATER VESKEL_FW_RAM_BUDGET)
  message(WARNING "veskel-fw is over its footprint budget")
endif()
