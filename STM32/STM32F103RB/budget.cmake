# Footprint budget of veskel-fw, checked by the build's size report and the
# image tests.
set(VESKEL_FW_FLASH_BUDGET 3072)  # bytes: vector table, code, constants, .data image
set(VESKEL_FW_RAM_BUDGET 1152)    # bytes: .data + .bss + stack
