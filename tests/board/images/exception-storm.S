/* Benchmark image: exceptions back to back. PendSV pends itself again and
 * SysTick runs at 1 kHz, while the thread counts in a loop; every return
 * tail-chains into the next PendSV.  */
        .syntax unified
        .cpu cortex-m3
        .thumb

#include "core_vectors.inc"
        core_vectors SysTick_Handler, PendSV_Handler

        .bss
counts: .space  8

        .text
        .thumb_func
        .global Reset_Handler
Reset_Handler:
        ldr     r0, =0xE000E010        /* SysTick: 1 ms at 8 MHz */
        ldr     r1, =7999
        str     r1, [r0, #4]
        movs    r1, #7
        str     r1, [r0]
        ldr     r0, =0xE000ED04        /* ICSR: PENDSVSET */
        movs    r1, #1
        lsls    r1, r1, #28
        str     r1, [r0]
        movs    r4, #0
        .global thread_loop
thread_loop:
        adds    r4, r4, #1
        b       thread_loop

        .thumb_func
        .global PendSV_Handler
PendSV_Handler:
        ldr     r0, =counts
        ldr     r1, [r0]
        adds    r1, r1, #1
        str     r1, [r0]
        ldr     r0, =0xE000ED04
        movs    r1, #1
        lsls    r1, r1, #28
        str     r1, [r0]               /* pends itself again */
        bx      lr

        .thumb_func
        .global SysTick_Handler
SysTick_Handler:
        ldr     r0, =counts
        ldr     r1, [r0, #4]
        adds    r1, r1, #1
        str     r1, [r0, #4]
        bx      lr

        .thumb_func
HardFault_Handler:
        b       HardFault_Handler
