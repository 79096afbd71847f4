/* Probe image: busy waits on peripheral flags with interrupts masked (PRIMASK
 * set), as start-up code does: first HSERDY after HSEON, then three SysTick
 * wraps through COUNTFLAG with TICKINT off, then a WFI that the next SysTick
 * wakes although PRIMASK keeps its handler out. Ends in polls_done.  */
        .syntax unified
        .cpu cortex-m3
        .thumb

#include "core_vectors.inc"
        core_vectors HardFault_Handler   /* SysTick never taken: TICKINT stays 0 */

        .text
        .thumb_func
        .global Reset_Handler
Reset_Handler:
        cpsid   i
        ldr     r0, =0x40021000        /* RCC_CR */
        ldr     r1, [r0]
        orr     r1, r1, #0x10000       /* HSEON */
        str     r1, [r0]
        .global wait_hserdy
wait_hserdy:
        ldr     r1, [r0]
        tst     r1, #0x20000           /* HSERDY */
        beq     wait_hserdy
        ldr     r0, =0xE000E010        /* SysTick */
        ldr     r1, =7999
        str     r1, [r0, #4]
        movs    r1, #0
        str     r1, [r0, #8]
        movs    r1, #5                 /* ENABLE, CLKSOURCE, no TICKINT */
        str     r1, [r0]
        movs    r2, #3
        .global wait_countflag
wait_countflag:
        ldr     r1, [r0]
        tst     r1, #0x10000           /* COUNTFLAG */
        beq     wait_countflag
        subs    r2, r2, #1
        bne     wait_countflag
        movs    r1, #7                 /* TICKINT on: the tick pends, PRIMASK holds it */
        str     r1, [r0]
        wfi                            /* wakes on the pending SysTick all the same */
        .global polls_done
        .thumb_func
polls_done:
        b       polls_done

        .global HardFault_Handler
        .thumb_func
HardFault_Handler:
        b       HardFault_Handler
