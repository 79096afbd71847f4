/* Benchmark image: a compute loop that never waits (xorshift in registers),
 * so skipping finds nothing and only costs. No SysTick, nothing else runs.  */
        .syntax unified
        .cpu cortex-m3
        .thumb

#include "core_vectors.inc"
        core_vectors HardFault_Handler   /* no SysTick */

        .text
        .thumb_func
        .global Reset_Handler
Reset_Handler:
        movs    r0, #1
        movs    r1, #0
        .global compute_loop
compute_loop:
        eor     r0, r0, r0, lsl #13
        eor     r0, r0, r0, lsr #17
        eor     r0, r0, r0, lsl #5
        add     r1, r1, r0
        b       compute_loop

        .thumb_func
HardFault_Handler:
        b       HardFault_Handler
