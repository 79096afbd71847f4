/* Benchmark image: exceptions back to back. PendSV pends itself again and
 * SysTick runs at 1 kHz (of an 8 MHz core clock); every return tail-chains
 * into the next PendSV. The 5,000,000th PendSV pends no more: the thread,
 * which waits for that count, then exits. */
        .syntax unified
        .cpu cortex-m3
        .thumb

#include "core_vectors.inc"
        /* the stack at the top of QEMU stm32vldiscovery's 8 KiB of SRAM */
        core_vectors SysTick_Handler, PendSV_Handler, stack=0x20002000

        .ifndef STORM_COUNT
        .set    STORM_COUNT, 5000000
        .endif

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
        ldr     r0, =counts
        ldr     r2, =STORM_COUNT
        .global thread_loop
thread_loop:
        ldr     r1, [r0]
        cmp     r1, r2
        bne     thread_loop
        b       bench_exit

        .thumb_func
        .global PendSV_Handler
PendSV_Handler:
        ldr     r0, =counts
        ldr     r1, [r0]
        adds    r1, r1, #1
        str     r1, [r0]
        ldr     r0, =STORM_COUNT
        cmp     r1, r0
        beq     1f
        ldr     r0, =0xE000ED04
        movs    r1, #1
        lsls    r1, r1, #28
        str     r1, [r0]               /* pends itself again */
1:      bx      lr

        .thumb_func
        .global SysTick_Handler
SysTick_Handler:
        ldr     r0, =counts
        ldr     r1, [r0, #4]
        adds    r1, r1, #1
        str     r1, [r0, #4]
        bx      lr

        .include "exit.inc"
