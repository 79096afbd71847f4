/* Probe image: a loop that sets and clears CCR.DIV_0_TRP and UNALIGN_TRP,
 * each write followed by an ISB, with a divide and a word load between them.
 * Each change of the trap bits must cost what any System Control Space write
 * costs. SRAM: passes. */
        .syntax unified
        .cpu cortex-m3
        .thumb

#include "core_vectors.inc"
        core_vectors HardFault_Handler

        .equ    SCB_CCR, 0xE000ED14

        .bss
        .align  2
        .global passes
passes: .word   0

        .text
        .thumb_func
        .global Reset_Handler
Reset_Handler:
        ldr     r0, =SCB_CCR
        ldr     r4, =passes
        movs    r1, #0x18              /* DIV_0_TRP, UNALIGN_TRP */
        movs    r2, #0
        movs    r6, #3
1:      str     r1, [r0]
        isb
        udiv    r3, r6, r6
        ldr     r5, [r4]
        str     r2, [r0]
        isb
        adds    r5, r5, r3
        str     r5, [r4]
        b       1b

        .thumb_func
HardFault_Handler:
        b       HardFault_Handler
