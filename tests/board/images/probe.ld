/* Small probe images for the board emulator tests. */
MEMORY {
  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 128K
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 20K
}
SECTIONS {
  .text : { KEEP(*(.vectors)) *(.text*) } > FLASH
  .bss (NOLOAD) : { *(.bss*) } > RAM
}
