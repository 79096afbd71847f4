/* Probe image: waits whose loops store, SysTick at 1 kHz on the 8 MHz HSI
 * raising `tick`. Until tick 50 the wait stores the value already in `same`
 * on every pass: nothing changes, the loop is a fixed point. Until tick 100
 * the wait raises `count` in SRAM while its registers come round the same at
 * the loop head: SRAM changes, every pass must run. Ends in stores_done.  */
        .syntax unified
        .cpu cortex-m3
        .thumb

#include "core_vectors.inc"
        core_vectors SysTick_Handler

        .bss
        .align  2
        .global tick
tick:   .word   0
        .global count
count:  .word   0
        .global same
same:   .word   0

        .text
        .thumb_func
        .global Reset_Handler
Reset_Handler:
        ldr     r0, =0xE000E010        /* SysTick */
        ldr     r1, =7999
        str     r1, [r0, #4]
        movs    r1, #0
        str     r1, [r0, #8]
        movs    r1, #7                 /* ENABLE, TICKINT, CLKSOURCE */
        str     r1, [r0]
        ldr     r0, =tick
        ldr     r5, =count
        ldr     r7, =same
        movs    r6, #0
        .global wait_same
wait_same:
        str     r6, [r7]
        ldr     r2, [r0]
        cmp     r2, #50
        bcc     wait_same
        .global wait_counting
wait_counting:
        ldr     r1, [r5]
        adds    r1, r1, #1
        str     r1, [r5]
        movs    r1, #0
        ldr     r2, [r0]
        cmp     r2, #100
        bcc     wait_counting
        .global stores_done
        .thumb_func
stores_done:
        b       stores_done

        .thumb_func
SysTick_Handler:
        ldr     r2, =tick
        ldr     r3, [r2]
        adds    r3, r3, #1
        str     r3, [r2]
        bx      lr

        .global HardFault_Handler
        .thumb_func
HardFault_Handler:
        b       HardFault_Handler
