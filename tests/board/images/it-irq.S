/* Probe image: SysTick every 62 cycles over a loop of IT blocks. The loop
 * runs once with SysTick off and once with it on, and the same arithmetic
 * once more with branches instead of IT blocks: all three sums must agree
 * (row_passed), else row_failed. The IT blocks straddle 1 KiB boundaries
 * after one, two and three of their instructions, and two hold an ISB, so
 * the interrupt lands inside them at every position. The handler counts the
 * entries whose stacked xPSR has IT bits (ARMv7-M B1.5.6: EPSR.IT is stacked
 * and restored on return).
 * SRAM: sum_off, sum_on, sum_branches, in_it (entries inside an IT block),
 * ticks. The stack stays in the first 8 KiB of SRAM (QEMU's stm32vldiscovery). */
        .syntax unified
        .cpu cortex-m3
        .thumb

        .section .vectors, "a"
        .word   0x20002000
        .word   Reset_Handler
        .rept   13
        .word   HardFault_Handler
        .endr
        .word   SysTick_Handler

        .equ    SYST_CSR, 0xE000E010
        .equ    PASSES, 3000

        .bss
        .align  2
        .global sum_off
sum_off: .word  0
sum_on: .word   0
sum_branches: .word 0
in_it:  .word   0
ticks:  .word   0

/* A loop segment whose IT block meets a 1 KiB boundary after K of its
 * instructions: it starts 6 + 2K bytes before the boundary. */
        .macro  straddle name, k, next
        .balign 1024
        .skip   1024 - 6 - 2 * \k
\name:  adds    r6, r6, r4
        lsrs    r7, r6, #1             /* C: bit 0 of the running value */
        ittte   cs
        addcs   r5, r5, r6
        eorcs   r5, r5, r7
        addcs   r5, r5, #3
        subcc   r5, r5, r4
        b.w     \next
        .endm

        .text
        .thumb_func
        .global Reset_Handler
Reset_Handler:
        bl      run_loop
        ldr     r0, =sum_off
        str     r5, [r0]
        ldr     r0, =SYST_CSR          /* reload 61: a tick every 62 cycles */
        movs    r1, #61
        str     r1, [r0, #4]
        movs    r1, #0
        str     r1, [r0, #8]
        movs    r1, #7                 /* core clock, TICKINT, ENABLE */
        str     r1, [r0]
        bl      run_loop
        ldr     r0, =SYST_CSR
        movs    r1, #0
        str     r1, [r0]
        ldr     r0, =sum_off
        str     r5, [r0, #4]
        bl      branch_loop
        ldr     r0, =sum_off
        str     r5, [r0, #8]
        ldr     r1, [r0]
        ldr     r2, [r0, #4]
        cmp     r1, r5
        bne     row_failed
        cmp     r2, r5
        bne     row_failed
        b       row_passed

/* The loop below with branches for the IT blocks. */
        .thumb_func
branch_loop:
        push    {lr}
        ldr     r4, =PASSES
        movs    r5, #0
        movs    r6, #0
1:      bl      branch_segment
        bl      branch_segment
        bl      branch_segment
        adds    r6, r6, r4
        lsrs    r7, r6, #1
        bcc     2f
        add     r5, r5, r6
        eor     r5, r5, r7
        b       3f
2:      sub     r5, r5, r4
3:      lsrs    r7, r6, #2
        bcc     4f
        ror     r5, r5, #5
4:      subs    r4, r4, #1
        bne     1b
        pop     {pc}

        .thumb_func
branch_segment:
        adds    r6, r6, r4
        lsrs    r7, r6, #1
        bcc     1f
        add     r5, r5, r6
        eor     r5, r5, r7
        add     r5, r5, #3
        bx      lr
1:      sub     r5, r5, r4
        bx      lr

        .thumb_func
run_loop:
        ldr     r4, =PASSES
        movs    r5, #0
        movs    r6, #0
loop:   b.w     seg1
back:   adds    r6, r6, r4             /* an ISB inside an IT block ends the translated block */
        lsrs    r7, r6, #1
        itete   cs
        addcs   r5, r5, r6
        isbcc
        eorcs   r5, r5, r7
        subcc   r5, r5, r4
        lsrs    r7, r6, #2
        itt     cs
        isbcs
        rorcs   r5, r5, #5
        subs    r4, r4, #1
        bne     loop
        bx      lr

        .thumb_func
SysTick_Handler:
        ldr     r0, [sp, #28]          /* stacked xPSR */
        ldr     r1, =0x0600FC00        /* IT[1:0], IT[7:2] */
        ldr     r2, =in_it
        tst     r0, r1
        beq     1f
        ldr     r3, [r2]
        adds    r3, r3, #1
        str     r3, [r2]
1:      ldr     r3, [r2, #4]
        adds    r3, r3, #1
        str     r3, [r2, #4]
        movs    r0, #0                 /* flags of the handler's own */
        cmp     r0, #1
        bx      lr

        .thumb_func
HardFault_Handler:
        b       row_failed

#include "row_result.inc"

        .ltorg
        straddle seg1, 1, seg2
        straddle seg2, 2, seg3
        straddle seg3, 3, back
