/* Benchmark image: a loop that loads and stores SRAM, as stacks, buffers and
 * memcpy do: each pass reads, adds to and writes back 64 words of a buffer.
 * 1,895,062 passes of 324 instructions: 614 M instructions, then the exit.
 * No SysTick, nothing else runs. */
        .syntax unified
        .cpu cortex-m3
        .thumb

#include "core_vectors.inc"
        /* no SysTick; the stack at the top of QEMU stm32vldiscovery's 8 KiB of SRAM */
        core_vectors HardFault_Handler, stack=0x20002000

        .bss
        .balign 4
buffer: .space  256

        .text
        .thumb_func
        .global Reset_Handler
Reset_Handler:
        movs    r1, #3
        ldr     r2, =1895062
        .global sram_loop
sram_loop:
        ldr     r3, =buffer
        movs    r4, #64
words:
        ldr     r5, [r3]
        adds    r5, r5, r1
        str     r5, [r3], #4
        subs    r4, r4, #1
        bne     words
        subs    r2, r2, #1
        bne     sram_loop
        b       bench_exit

        .include "exit.inc"
