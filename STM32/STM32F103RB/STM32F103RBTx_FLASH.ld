/* STM32F103RB: 128 KiB flash, 20 KiB SRAM. RAM holds .data, .bss and then
 * the stack, so the image also runs on parts (and emulators) with less RAM,
 * as long as everything fits below the stack top. No heap. */
ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 128K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}

SECTIONS
{
  .isr_vector :
  {
    KEEP(*(.isr_vector))
  } > FLASH

  .text :
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  /* Static constructors would need a start-up that runs them; there are none. */
  .init_array :
  {
    KEEP(*(.init_array .init_array.*))
    KEEP(*(.preinit_array .preinit_array.*))
  } > FLASH
  ASSERT(SIZEOF(.init_array) == 0, "static constructors are not run by this start-up")

  .data :
  {
    . = ALIGN(4);
    __data_start__ = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end__ = .;
  } > RAM AT > FLASH
  __data_load__ = LOADADDR(.data);

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    __bss_start__ = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end__ = .;
  } > RAM

  STACK (NOLOAD) :
  {
    . = ALIGN(8);
    KEEP(*(STACK))
  } > RAM

  ASSERT(__initial_sp <= ORIGIN(RAM) + LENGTH(RAM), "data, bss and stack do not fit in RAM")

  /* Built without exceptions: no unwind tables. */
  /DISCARD/ :
  {
    *(.ARM.exidx* .ARM.extab*)
  }
}
