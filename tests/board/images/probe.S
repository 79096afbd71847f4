/* Probe image for the board emulator: SysTick at 1 kHz on the 8 MHz HSI while
 * the main loop checks that every register survives exception entry and return;
 * with FAULT set, a fault is provoked once 20 ticks have passed.
 *   FAULT 0: none; 1: load from an unmapped address; 2: store to flash;
 *   3: undefined instruction; 4: BKPT.  */
        .syntax unified
        .cpu cortex-m3
        .thumb

#include "core_vectors.inc"
        core_vectors SysTick_Handler

        .bss
ticks:  .space  4

        .text
        .thumb_func
        .global Reset_Handler
Reset_Handler:
        ldr     r0, =ticks
        movs    r1, #0
        str     r1, [r0]
        ldr     r0, =0xE000E010        /* SysTick */
        ldr     r1, =7999              /* 1 ms at 8 MHz */
        str     r1, [r0, #4]
        movs    r1, #0
        str     r1, [r0, #8]
        movs    r1, #7
        str     r1, [r0]
        /* patterns in every register the frame and the handler touch */
        ldr     r0, =0x10101010
        ldr     r1, =0x11111111
        ldr     r2, =0x12121212
        ldr     r3, =0x13131313
        ldr     r4, =0x14141414
        ldr     r5, =0x15151515
        ldr     r6, =0x16161616
        ldr     r7, =ticks
        ldr     r8, =0x18181818
        ldr     r9, =0x19191919
        ldr     r10, =0x1A1A1A1A
        ldr     r11, =0x1B1B1B1B
        ldr     r12, =0x1C1C1C1C
        ldr     lr, =0x1E1E1E1F
        .global check_loop
check_loop:
        ldr     r6, =0x10101010
        cmp     r0, r6
        bne     registers_corrupted
        ldr     r6, =0x11111111
        cmp     r1, r6
        bne     registers_corrupted
        ldr     r6, =0x12121212
        cmp     r2, r6
        bne     registers_corrupted
        ldr     r6, =0x13131313
        cmp     r3, r6
        bne     registers_corrupted
        ldr     r6, =0x1C1C1C1C
        cmp     r12, r6
        bne     registers_corrupted
        ldr     r6, =0x1E1E1E1F
        cmp     lr, r6
        bne     registers_corrupted
        ldr     r6, [r7]
        cmp     r6, #FAULT_AFTER
        blt     check_loop
#if FAULT == 1
        ldr     r6, =0x60000000
        ldr     r6, [r6]
#elif FAULT == 2
        ldr     r6, =0x08000100
        str     r6, [r6]
#elif FAULT == 3
        udf     #0
#elif FAULT == 4
        bkpt    #0
#endif
        .global all_ticks_done
        .thumb_func
all_ticks_done:
        b       all_ticks_done

        .global registers_corrupted
        .thumb_func
registers_corrupted:
        b       registers_corrupted

        .global SysTick_Handler
        .thumb_func
SysTick_Handler:
        ldr     r0, =ticks             /* clobbers r0-r3, r12 and the flags */
        ldr     r1, [r0]
        adds    r1, r1, #1
        str     r1, [r0]
        movs    r2, #0
        movs    r3, #0
        mov     r12, r2
        bx      lr

        .global HardFault_Handler
        .thumb_func
HardFault_Handler:
        b       HardFault_Handler
