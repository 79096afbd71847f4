/* Benchmark image: a compute loop that never waits (xorshift in registers),
 * so skipping finds nothing and only costs. No SysTick, nothing else runs.
 * 33,333,333 passes of 6 instructions: 200 M instructions, then the exit. */
        .syntax unified
        .cpu cortex-m3
        .thumb

#include "core_vectors.inc"
        /* no SysTick; the stack at the top of QEMU stm32vldiscovery's 8 KiB of SRAM */
        core_vectors HardFault_Handler, stack=0x20002000

        .text
        .thumb_func
        .global Reset_Handler
Reset_Handler:
        movs    r0, #1
        movs    r1, #0
        ldr     r2, =33333333
        .global compute_loop
compute_loop:
        eor     r0, r0, r0, lsl #13
        eor     r0, r0, r0, lsr #17
        eor     r0, r0, r0, lsl #5
        add     r1, r1, r0
        subs    r2, r2, #1
        bne     compute_loop
        b       bench_exit

        .include "exit.inc"
