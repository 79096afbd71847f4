/* Probe image: a firmware test that reports through ARM semihosting (BKPT 0xAB,
 * the call in r0, its argument in r1) and ends with its status, as a unit test
 * or benchmark image run under QEMU's -semihosting does. It prints a line with
 * SYS_WRITE0, a character with SYS_WRITEC, opens ":tt" for writing and writes a
 * line to that handle with SYS_WRITE and ends with SYS_EXIT_EXTENDED, reason
 * ADP_Stopped_ApplicationExit and status 3. With UNKNOWN_CALL it first makes a
 * call no host offers (0x99, which must come back -1; QEMU 7.2 aborts on it)
 * and writes the line again to handle 2, standard error.
 * The results of SYS_OPEN and of that call are kept in `results`. */
        .syntax unified
        .cpu cortex-m3
        .thumb

#include "core_vectors.inc"
        core_vectors HardFault_Handler

        .bss
        .align  2
        .global results
results: .space 8
write_block: .space 12              /* handle, buffer, length */

        .text
        .thumb_func
        .global Reset_Handler
Reset_Handler:
        movs    r0, #0x04               /* SYS_WRITE0 */
        ldr     r1, =greeting
        bkpt    0xab
        movs    r0, #0x03               /* SYS_WRITEC */
        ldr     r1, =bang
        bkpt    0xab
        movs    r0, #0x01               /* SYS_OPEN ":tt" for writing */
        ldr     r1, =open_block
        bkpt    0xab
        ldr     r4, =results
        str     r0, [r4]
        ldr     r1, =write_block
        str     r0, [r1]                /* the handle SYS_OPEN gave */
        ldr     r2, =written
        str     r2, [r1, #4]
        movs    r2, #18
        str     r2, [r1, #8]
        movs    r0, #0x05               /* SYS_WRITE */
        bkpt    0xab
#ifdef UNKNOWN_CALL
        movs    r0, #0x99               /* no such call */
        movs    r1, #0
        bkpt    0xab
        str     r0, [r4, #4]
        ldr     r1, =write_block
        movs    r0, #2
        str     r0, [r1]
        movs    r0, #0x05               /* SYS_WRITE to standard error */
        bkpt    0xab
#endif
        movs    r0, #0x20               /* SYS_EXIT_EXTENDED */
        ldr     r1, =exit_block
        bkpt    0xab
        .global after_exit
        .type   after_exit, %function
after_exit:
        b       after_exit              /* never reached: the run has ended */

        .thumb_func
        .global HardFault_Handler
HardFault_Handler:
        b       HardFault_Handler
        .ltorg

greeting: .asciz "semihosting: SYS_WRITE0\n"
bang:   .ascii  "!"
tt:     .asciz  ":tt"               /* NUL-terminated as well as counted */
written: .ascii "\nSYS_WRITE to :tt\n"
        .align  2
open_block:  .word tt, 4, 3
exit_block:  .word 0x20026, 3
