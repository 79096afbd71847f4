# GDB settings for veskel-fw-emu's GDB server: scripts/debug-fw loads them; by
# hand, `gdb-multiarch -x scripts/veskel-fw-emu.gdbinit build/fw/veskel-fw.elf`.

# GDB keeps the registers it has read until the target next stops. A monitor
# command can change them without a stop (monitor reset sets PC and SP from the
# vector table), so after each one they are read again: $pc, `frame` and `x/i
# $pc` then show the core as it is.
define hookpost-monitor
  maintenance flush register-cache
end
