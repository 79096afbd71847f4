/* Probe image: the debug blocks as state that lasts. Reset sets DEMCR.TRCENA,
 * DWT_CTRL.CYCCNTENA, unlocks the ITM and enables stimulus port 0 (TER, TCR,
 * TPR); SysTick every 1 ms (HSI, 8 MHz) then writes one byte to port 0
 * ('A' + ticks % 16), keeps CYCCNT in SRAM and notes DHCSR.C_DEBUGEN,
 * while Thread mode counts.
 * SRAM: ticks, cyccnt (at the last tick), spins, debugen_ticks (ticks that
 * saw C_DEBUGEN set), debugen (a bit per tick, from tick 1 up to 2048). */
        .syntax unified
        .cpu cortex-m3
        .thumb

#include "core_vectors.inc"
        core_vectors SysTick_Handler

        .equ    SYST_CSR, 0xE000E010
        .equ    DHCSR, 0xE000EDF0
        .equ    DEMCR, 0xE000EDFC
        .equ    DWT_CTRL, 0xE0001000
        .equ    DWT_CYCCNT, 0xE0001004
        .equ    ITM_STIM0, 0xE0000000
        .equ    ITM_TER, 0xE0000E00
        .equ    ITM_TPR, 0xE0000E40
        .equ    ITM_TCR, 0xE0000E80
        .equ    ITM_LAR, 0xE0000FB0

        .bss
        .align  2
        .global ticks
ticks:  .word   0
cyccnt: .word   0
spins:  .word   0
        .global debugen_ticks, debugen
debugen_ticks: .word 0
debugen: .space 256

        .text
        .thumb_func
        .global Reset_Handler
Reset_Handler:
        ldr     r0, =DEMCR
        ldr     r1, =0x01000000        /* TRCENA */
        str     r1, [r0]
        ldr     r0, =DWT_CTRL
        ldr     r1, [r0]
        orr     r1, r1, #1             /* CYCCNTENA */
        str     r1, [r0]
        ldr     r0, =ITM_LAR
        ldr     r1, =0xC5ACCE55
        str     r1, [r0]
        ldr     r0, =ITM_TCR
        movs    r1, #1                 /* ITMENA */
        str     r1, [r0]
        ldr     r0, =ITM_TPR
        movs    r1, #1
        str     r1, [r0]
        ldr     r0, =ITM_TER
        movs    r1, #1
        str     r1, [r0]
        ldr     r0, =SYST_CSR
        ldr     r1, =7999
        str     r1, [r0, #4]           /* RVR */
        movs    r1, #0
        str     r1, [r0, #8]           /* CVR */
        movs    r1, #7                 /* ENABLE, TICKINT, processor clock */
        str     r1, [r0]
        ldr     r4, =spins
        movs    r5, #0
1:      adds    r5, r5, #1
        str     r5, [r4]
        b       1b

        .thumb_func
SysTick_Handler:
        ldr     r0, =ticks
        ldr     r1, [r0]
        adds    r1, r1, #1
        str     r1, [r0]
        ldr     r2, =DWT_CYCCNT
        ldr     r2, [r2]
        str     r2, [r0, #4]
        and     r1, r1, #15
        adds    r1, r1, #'A'
        ldr     r2, =ITM_STIM0
        strb    r1, [r2]
        ldr     r2, =DHCSR
        ldr     r2, [r2]
        lsls    r2, r2, #31            /* C_DEBUGEN */
        beq     1f
        ldr     r1, [r0, #12]
        adds    r1, r1, #1
        str     r1, [r0, #12]
        ldr     r1, [r0]
        subs    r1, r1, #1             /* bit ticks - 1 */
        cmp     r1, #2048
        bhs     1f
        lsrs    r2, r1, #5
        add     r2, r0, r2, lsl #2
        and     r1, r1, #31
        movs    r3, #1
        lsls    r3, r3, r1
        ldr     r1, [r2, #16]
        orrs    r1, r1, r3
        str     r1, [r2, #16]
1:      bx      lr

        .thumb_func
HardFault_Handler:
        b       HardFault_Handler
