/* Probe image: five waits on a tick count that the SysTick handler raises,
 * SysTick at 1 kHz on the 8 MHz HSI. Each wait's end is written to `ends`;
 * after the last one the core idles in waits_done with the tick still running.
 * HANDLER picks what the handler does:
 *   1  tick += 1                      (only the count: waits can be replayed)
 *   2  tick += 3                      (a step that a wait's target does not hit)
 *   3  tick += 1 and a second count   (work of its own in the handler)
 *   4  tick += 1 and a read of SysTick CTRL (a register: COUNTFLAG clears)
 *   5  tick += 1 with r4 saved on the stack
 *   6  tick += 1, from 100 on tick += 2  (a branch on the count)
 *   7  tick = 2 * tick + 1             (not a constant step)
 *   8  tick += steps[tick]             (a table indexed by the count: 1, but 3 at 110)
 * WAIT picks how pass n (1 to 5) waits for 37 * n ticks after `start`:
 *   1  until tick >= start + 37 * n   (unsigned, cmp/bcc)
 *   2  until tick == start + 37 * n   (cmp/bne)
 *   3  until tick - start >= 37 * n   (unsigned difference, as HAL_Delay)
 *   4  until tick - (start + 37 * n) is not negative  (cmp/bmi)
 *   5  as 2, but each pass compares the count the pass before read
 * START is the count the waits begin at.  */
        .syntax unified
        .cpu cortex-m3
        .thumb

#include "core_vectors.inc"
        core_vectors SysTick_Handler

        .bss
        .align  2
        .global tick
tick:   .word   0
        .global second_count
second_count: .word 0
        .global ctrl_seen
ctrl_seen: .word 0
        .global ends
ends:   .space  20

#ifndef WAIT
#define WAIT 1
#endif
#ifndef START
#define START 0
#endif

        .text
        .thumb_func
        .global Reset_Handler
Reset_Handler:
        ldr     r0, =tick
        ldr     r1, =START
        str     r1, [r0]
        ldr     r0, =0xE000E010        /* SysTick */
        ldr     r1, =7999
        str     r1, [r0, #4]
        movs    r1, #0
        str     r1, [r0, #8]
        movs    r1, #7                 /* ENABLE, TICKINT, CLKSOURCE */
        str     r1, [r0]
        ldr     r0, =tick
        ldr     r5, =ends
        movs    r4, #1                 /* pass */
next_wait:
        ldr     r6, [r0]               /* start */
        movs    r3, #37
        muls    r3, r4, r3
        adds    r2, r6, r3             /* target */
#if WAIT == 5
        ldr     r1, [r0]
#endif
        .global wait_loop
wait_loop:
#if WAIT == 1
        ldr     r1, [r0]
        cmp     r1, r2
        bcc     wait_loop
#elif WAIT == 2
        ldr     r1, [r0]
        cmp     r1, r2
        bne     wait_loop
#elif WAIT == 3
        ldr     r1, [r0]
        subs    r7, r1, r6
        cmp     r7, r3
        bcc     wait_loop
#elif WAIT == 4
        ldr     r1, [r0]
        cmp     r1, r2
        bmi     wait_loop
#elif WAIT == 5
        cmp     r1, r2                 /* r1: the count the pass before read */
        ldr     r1, [r0]
        bne     wait_loop
#endif
        str     r1, [r5]
        adds    r5, r5, #4
        adds    r4, r4, #1
        cmp     r4, #6
        bne     next_wait
        .global waits_done
        .thumb_func
waits_done:
        b       waits_done

        .thumb_func
SysTick_Handler:
#if HANDLER == 5
        push    {r4, lr}
#endif
        ldr     r2, =tick
        ldr     r3, [r2]
#if HANDLER == 2
        adds    r3, r3, #3
#elif HANDLER == 6
        adds    r3, r3, #1
        cmp     r3, #100
        bcc     1f
        adds    r3, r3, #1
1:
#elif HANDLER == 7
        adds    r3, r3, r3
        adds    r3, r3, #1
#elif HANDLER == 8
        adds    r1, r3, r3
        adds    r1, r1, r1
        ldr     r0, =steps
        adds    r1, r1, r0
        ldr     r1, [r1]
        adds    r3, r3, r1
#else
        adds    r3, r3, #1
#endif
        str     r3, [r2]
#if HANDLER == 3
        ldr     r3, [r2, #4]
        adds    r3, r3, #1
        str     r3, [r2, #4]
#endif
#if HANDLER == 4
        ldr     r3, =0xE000E010
        ldr     r3, [r3]
        str     r3, [r2, #8]
#endif
#if HANDLER == 5
        pop     {r4, pc}
#else
        bx      lr
#endif

#if HANDLER == 8
        .ltorg
        .align  2
steps:
        .rept   110
        .word   1
        .endr
        .word   3
        .rept   913
        .word   1
        .endr
#endif

        .global HardFault_Handler
        .thumb_func
HardFault_Handler:
        b       HardFault_Handler
