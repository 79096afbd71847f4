/* Probe image: one behaviour of the Cortex-M3 core, its System Control Space
 * or the STM32F103's system and debug blocks per ROW, each checked against the
 * manuals; ends in row_passed or row_failed.
 *   ROW 1: an IRQ taken inside an IT block (after `isbeq` of `ittte eq`)
 *          stacks the IT state (xPSR 0x0C00) and the return restores it: the
 *          rest of the block runs as its conditions say (ARMv7-M B1.5.6, B1.5.8)
 *   ROW 2: an IRQ held by BASEPRI, then by PRIMASK, is taken before the
 *          instruction right after the MSR or CPS that frees it, no barrier
 *          (B5.2.3 MSR, B5.2.1 CPS)
 *   ROW 3: CCR.DIV_0_TRP set, then cleared, each by a store right before the
 *          UDIV by 0, no barrier: UsageFault DIVBYZERO, then the result 0 (B3.2.8)
 *   ROW 4: CCR.UNALIGN_TRP cleared, then set again, right before an
 *          unaligned LDR, no barrier: no fault, then UsageFault UNALIGNED (B3.2.8)
 *   ROW 5: BASEPRI keeps the implemented priority bits only: 0xFF reads 0xF0,
 *          0x35 reads 0x30; BASEPRI_MAX only raises the masking (B1.4.3, B5.2.3;
 *          PM0056 2.1.3: 4 bits on the STM32F10x)
 *   ROW 6: SHCSR's pending bits are writable: SVCALLPENDED, MEMFAULTPENDED,
 *          BUSFAULTPENDED read back as written, and a pending SVCall runs once
 *          PRIMASK lets it (B3.2.13; PM0056 4.4.9)
 *   ROW 7: a vector with bit 0 clear (PendSV, priority 0xF0): UsageFault
 *          INVSTATE, the stacked xPSR has T = 0, the stacked PC is the vector (B1.5.6)
 *   ROW 8: unprivileged Thread mode: reads of ICSR and SYST_CSR, a write to
 *          ISER and one to STIR are precise BusFaults (PRECISERR, BFAR) without
 *          effect; with CCR.USERSETMPEND the STIR write pends the IRQ (B3.2.1:
 *          the SCS is privileged-only except STIR under USERSETMPEND; B3.2.8)
 *   ROW 9: SYSRESETREQ sets RCC_CSR.SFTRSTF; PORRSTF and PINRSTF from power-on
 *          stay set (RM0008 7.3.10)
 *   ROW 10: CCR.BFHFNMIGN: the NMI handler's load and store to nothing
 *           (0x60000000) are ignored instead of locking up (B3.2.8)
 *   ROW 11: the flash size register reads 128 KiB and the 96-bit unique ID
 *           reads without a fault (RM0008 30.1, 30.2)
 *   ROW 12: DBGMCU_IDCODE: DEV_ID 0x410 (medium density), REV_ID 0x2003
 *           (RM0008 31.6.1)
 *   ROW 13: DHCSR.C_DEBUGEN 0 without a debugger (ARMv7-M C1.6: only the
 *           debug port sets it); DWT_CTRL NUMCOMP 4; CYCCNT stands still until
 *           DEMCR.TRCENA and CYCCNTENA are set, then counts the cycles of a
 *           delay loop (Cortex-M3 TRM 10.2.4: TRCENA enables DWT and ITM);
 *           ITM port 0 carries "ITM ok\n" once unlocked and enabled (the test
 *           reads it from --itm)
 * A fault handler checks what it expects against r9 (a BFAR or a stacked PC)
 * and resumes at r10. The stack stays in the first 8 KiB of SRAM so that the
 * image also runs on QEMU's stm32vldiscovery.  */
        .syntax unified
        .cpu cortex-m3
        .thumb

        .equ    SYST_CSR, 0xE000E010
        .equ    NVIC_ISER0, 0xE000E100
        .equ    NVIC_ISPR0, 0xE000E200
        .equ    NVIC_IPR0, 0xE000E400
        .equ    SCB_ICSR, 0xE000ED04
        .equ    SCB_AIRCR, 0xE000ED0C
        .equ    SCB_CCR, 0xE000ED14
        .equ    SCB_SHCSR, 0xE000ED24
        .equ    SCB_CFSR, 0xE000ED28
        .equ    SCB_BFAR, 0xE000ED38
        .equ    NVIC_STIR, 0xE000EF00
        .equ    DHCSR, 0xE000EDF0
        .equ    DEMCR, 0xE000EDFC
        .equ    DWT_CTRL, 0xE0001000
        .equ    DWT_CYCCNT, 0xE0001004
        .equ    ITM_STIM0, 0xE0000000
        .equ    ITM_TER, 0xE0000E00
        .equ    ITM_TCR, 0xE0000E80
        .equ    ITM_LAR, 0xE0000FB0
        .equ    DBGMCU_IDCODE, 0xE0042000
        .equ    RCC_CSR, 0x40021024
        .equ    DIVBYZERO, 0x02000000
        .equ    UNALIGNED, 0x01000000
        .equ    INVSTATE, 0x00020000
        .equ    PRECISE, 0x8200        /* BFARVALID, PRECISERR */

        .section .vectors, "a"
        .word   0x20002000
        .word   Reset_Handler
        .word   NMI_Handler
        .word   HardFault_Handler
        .word   Unexpected_Handler     /* MemManage */
        .word   BusFault_Handler
        .word   UsageFault_Handler
        .word   0, 0, 0, 0
        .word   SVC_Handler
        .word   Unexpected_Handler
        .word   0
#if ROW == 7
        .word   pendsv_without_thumb   /* bit 0 clear */
#else
        .word   Unexpected_Handler
#endif
        .word   Unexpected_Handler     /* SysTick */
        .word   IRQ0_Handler

        .bss
        .align  2
order:  .space  16                     /* IPSR of the handlers in the order they ran */
faults: .word   0
words:  .word   0, 0

        .text
        .thumb_func
        .global Reset_Handler
Reset_Handler:
        ldr     r7, =order
#if ROW == 1
        ldr     r0, =NVIC_ISER0
        movs    r1, #1
        str     r1, [r0]
        ldr     r4, =NVIC_ISPR0
        movs    r5, #0
        movs    r6, #0
        cmp     r5, #0
        ittte   eq
        streq   r1, [r4]               /* IRQ0 pending ... */
        isbeq                          /* ... taken after the barrier */
        addeq   r5, r5, #1
        addne   r6, r6, #1             /* skipped */
        cmp     r5, #1
        bne     row_failed
        cmp     r6, #0
        bne     row_failed
        ldr     r0, =order
        ldr     r1, [r0]
        cmp     r1, #16
        bne     row_failed
        b       row_passed
#elif ROW == 2
        ldr     r0, =NVIC_ISER0
        movs    r1, #1
        str     r1, [r0]
        ldr     r0, =NVIC_IPR0         /* IRQ0 0x80 */
        movs    r2, #0x80
        str     r2, [r0]
        ldr     r4, =NVIC_ISPR0
        msr     basepri, r2
        str     r1, [r4]               /* pending, held by BASEPRI */
        isb
        movs    r5, #0
        movs    r2, #0
        msr     basepri, r2
        movs    r5, #1                 /* IRQ0 has run before this */
        cpsid   i
        str     r1, [r4]               /* pending again, held by PRIMASK */
        isb
        movs    r5, #0
        cpsie   i
        movs    r5, #1
        ldr     r0, =order
        ldr     r1, [r0]
        ldr     r2, [r0, #4]
        cmp     r1, #16
        bne     row_failed
        cmp     r2, #16
        bne     row_failed
        b       row_passed
#elif ROW == 3
        bl      usage_faults_on
        ldr     r0, =SCB_CCR
        movs    r1, #0x10              /* DIV_0_TRP */
        movs    r2, #0
        movs    r4, #100
        ldr     r9, =div_faults
        ldr     r10, =div_cleared
        str     r1, [r0]
div_faults:
        udiv    r3, r4, r2
        b       row_failed
div_cleared:
        movs    r1, #0
        movs    r3, #7
        str     r1, [r0]
        udiv    r3, r4, r2
        cmp     r3, #0
        bne     row_failed
        ldr     r0, =faults
        ldr     r0, [r0]
        cmp     r0, #1
        bne     row_failed
        b       row_passed
#elif ROW == 4
        bl      usage_faults_on
        ldr     r0, =SCB_CCR
        movs    r1, #0x08              /* UNALIGN_TRP, first set behind a barrier */
        str     r1, [r0]
        dsb
        isb
        ldr     r4, =words + 1
        ldr     r9, =unaligned_1
        ldr     r10, =unaligned_cleared
unaligned_1:
        ldr     r2, [r4]
        b       row_failed
unaligned_cleared:
        movs    r1, #0
        str     r1, [r0]
        ldr     r2, [r4]               /* cleared: reads the bytes */
        ldr     r9, =unaligned_2
        ldr     r10, =unaligned_set
        movs    r1, #0x08
        str     r1, [r0]
unaligned_2:
        ldr     r2, [r4]               /* set again: faults */
        b       row_failed
unaligned_set:
        ldr     r0, =faults
        ldr     r0, [r0]
        cmp     r0, #2
        bne     row_failed
        b       row_passed
#elif ROW == 5
        movs    r0, #0xFF
        msr     basepri, r0
        mrs     r1, basepri
        cmp     r1, #0xF0
        bne     row_failed
        movs    r0, #0x40
        msr     basepri_max, r0        /* 0x40 masks more than 0xF0: taken */
        mrs     r1, basepri
        cmp     r1, #0x40
        bne     row_failed
        movs    r0, #0x80
        msr     basepri_max, r0        /* masks less: ignored */
        mrs     r1, basepri
        cmp     r1, #0x40
        bne     row_failed
        movs    r0, #0x35
        msr     basepri, r0
        mrs     r1, basepri
        cmp     r1, #0x30
        bne     row_failed
        movs    r0, #0
        msr     basepri, r0
        b       row_passed
#elif ROW == 6
        ldr     r0, =SCB_SHCSR
        cpsid   i
        ldr     r1, =0xE000            /* SVCALLPENDED, BUSFAULTPENDED, MEMFAULTPENDED */
        str     r1, [r0]
        ldr     r2, [r0]
        and     r2, r2, #0xF000
        cmp     r2, r1
        bne     row_failed
        ldr     r1, =0x8000            /* the two faults no longer pending */
        str     r1, [r0]
        ldr     r2, [r0]
        and     r2, r2, #0xF000
        cmp     r2, r1
        bne     row_failed
        ldr     r0, =order
        ldr     r1, [r0]
        cmp     r1, #0                 /* held by PRIMASK so far */
        bne     row_failed
        cpsie   i
        isb
        ldr     r1, [r0]
        cmp     r1, #11                /* SVCall ran */
        bne     row_failed
        ldr     r0, =SCB_SHCSR
        ldr     r2, [r0]
        tst     r2, #0x8000
        bne     row_failed
        b       row_passed
#elif ROW == 7
        bl      usage_faults_on
        ldr     r0, =0xE000ED20        /* SHPR3: PendSV 0xF0, below UsageFault */
        movs    r1, #0xF0
        lsls    r1, r1, #16
        str     r1, [r0]
        ldr     r0, =SCB_ICSR
        movs    r1, #1
        lsls    r1, r1, #28            /* PENDSVSET */
        str     r1, [r0]
        isb
        b       row_failed
#elif ROW == 8
        ldr     r0, =SCB_SHCSR
        ldr     r1, =0x70000           /* MemManage, BusFault, UsageFault enabled */
        str     r1, [r0]
        movs    r0, #1                 /* nPRIV: unprivileged Thread mode on MSP */
        msr     control, r0
        isb
        ldr     r9, =SCB_ICSR
        ldr     r10, =unpriv_2
        ldr     r0, =SCB_ICSR
        ldr     r1, [r0]
        b       row_failed
unpriv_2:
        ldr     r9, =SYST_CSR
        ldr     r10, =unpriv_3
        ldr     r0, =SYST_CSR
        ldr     r1, [r0]
        b       row_failed
unpriv_3:
        ldr     r9, =NVIC_ISER0
        ldr     r10, =unpriv_4
        ldr     r0, =NVIC_ISER0
        movs    r1, #1
        str     r1, [r0]
        b       row_failed
unpriv_4:
        ldr     r9, =NVIC_STIR
        ldr     r10, =unpriv_5
        ldr     r0, =NVIC_STIR
        movs    r1, #0
        str     r1, [r0]
        b       row_failed
unpriv_5:
        svc     #1                     /* checks, then sets USERSETMPEND */
        ldr     r10, =row_failed       /* no fault from here on */
        ldr     r0, =NVIC_STIR
        movs    r1, #0
        str     r1, [r0]               /* IRQ0 pending (it is disabled) */
        isb
        svc     #2                     /* checks, then row_passed */
        b       row_failed
#elif ROW == 9
        ldr     r0, =RCC_CSR
        ldr     r1, [r0]
        tst     r1, #0x10000000        /* SFTRSTF */
        bne     after_reset
        ldr     r2, =0x0C000000        /* PORRSTF, PINRSTF */
        and     r3, r1, r2
        cmp     r3, r2
        bne     row_failed
        ldr     r0, =SCB_AIRCR
        ldr     r1, =0x05FA0004        /* SYSRESETREQ */
        str     r1, [r0]
        dsb
1:      b       1b
after_reset:
        tst     r1, #0x08000000        /* PORRSTF kept */
        beq     row_failed
        b       row_passed
#elif ROW == 10
        ldr     r0, =SCB_CCR
        ldr     r1, =0x100             /* BFHFNMIGN */
        str     r1, [r0]
        movs    r5, #0
        ldr     r0, =SCB_ICSR
        movs    r1, #1
        lsls    r1, r1, #31            /* NMIPENDSET */
        str     r1, [r0]
        isb
        cmp     r5, #1                 /* the NMI handler ran to its end */
        bne     row_failed
        b       row_passed
#elif ROW == 11
        ldr     r0, =0x1FFFF7E0
        ldrh    r1, [r0]
        cmp     r1, #128
        bne     row_failed
        ldr     r0, =0x1FFFF7E8
        ldr     r1, [r0]
        ldr     r2, [r0, #4]
        ldr     r3, [r0, #8]
        b       row_passed
#elif ROW == 12
        ldr     r0, =DBGMCU_IDCODE
        ldr     r1, [r0]
        ubfx    r2, r1, #0, #12
        cmp     r2, #0x410
        bne     row_failed
        lsrs    r3, r1, #16
        movw    r4, #0x2003
        cmp     r3, r4
        bne     row_failed
        b       row_passed
#elif ROW == 13
        ldr     r0, =DHCSR
        ldr     r1, [r0]
        tst     r1, #1                 /* C_DEBUGEN */
        bne     row_failed
        ldr     r0, =DWT_CTRL
        ldr     r1, [r0]
        lsrs    r1, r1, #28
        cmp     r1, #4                 /* NUMCOMP */
        bne     row_failed
        ldr     r4, =DWT_CYCCNT
        ldr     r1, [r0]
        orr     r1, r1, #1             /* CYCCNTENA: ignored without TRCENA */
        str     r1, [r0]
        ldr     r1, [r4]
        bl      delay
        ldr     r2, [r4]
        cmp     r1, r2
        bne     row_failed
        ldr     r0, =DEMCR
        ldr     r1, =0x01000000        /* TRCENA */
        str     r1, [r0]
        ldr     r0, =DWT_CTRL
        ldr     r1, [r0]
        orr     r1, r1, #1
        str     r1, [r0]
        ldr     r1, [r4]
        bl      delay
        ldr     r2, [r4]
        subs    r3, r2, r1
        cmp     r3, #200               /* 100 passes of two instructions, at least */
        blo     row_failed
        cmp     r3, #2000
        bhi     row_failed
        ldr     r0, =ITM_LAR
        ldr     r1, =0xC5ACCE55
        str     r1, [r0]
        ldr     r0, =ITM_TCR
        movs    r1, #1                 /* ITMENA */
        str     r1, [r0]
        ldr     r0, =ITM_TER
        movs    r1, #1                 /* port 0 */
        str     r1, [r0]
        ldr     r0, =ITM_STIM0
        adr     r1, itm_text
1:      ldrb    r2, [r1], #1
        cbz     r2, 2f
3:      ldr     r3, [r0]               /* FIFOREADY */
        cmp     r3, #0
        beq     3b
        strb    r2, [r0]
        b       1b
2:      b       row_passed
        .align  2
itm_text:
        .asciz  "ITM ok\n"
        .align  1
#endif

        .thumb_func
delay:
        movs    r5, #100
1:      subs    r5, r5, #1
        bne     1b
        bx      lr

        .thumb_func
usage_faults_on:
        ldr     r0, =SCB_SHCSR
        movs    r1, #7                 /* MEMFAULTENA, BUSFAULTENA, USGFAULTENA */
        lsls    r1, r1, #16
        str     r1, [r0]
        bx      lr

        .thumb_func
record:                                /* order[r7++] = IPSR */
        mrs     r3, ipsr
        str     r3, [r7], #4
        bx      lr

/* A fault handler's end: one more fault counted, CFSR cleared, resume at r10. */
        .thumb_func
resume_at_r10:
        ldr     r0, =faults
        ldr     r1, [r0]
        adds    r1, r1, #1
        str     r1, [r0]
        ldr     r0, =SCB_CFSR
        ldr     r1, [r0]
        str     r1, [r0]
        str     r10, [sp, #24]
        bx      lr

        .thumb_func
IRQ0_Handler:
#if ROW == 1
        ldr     r0, [sp, #28]          /* stacked xPSR: IT[7:2] = 0x0C >> 2, IT[1:0] = 0 */
        ldr     r1, =0x0600FC00
        and     r0, r0, r1
        cmp     r0, #0xC00
        bne     row_failed
        cmp     r5, #0                 /* before `addeq` */
        bne     row_failed
#endif
#if ROW == 2
        cmp     r5, #0                 /* taken at once, not later */
        bne     row_failed
#endif
        push    {lr}
        bl      record
        pop     {pc}

        .thumb_func
SVC_Handler:
#if ROW == 8
        ldr     r0, [sp, #24]          /* the SVC's number */
        ldrb    r0, [r0, #-2]
        ldr     r1, =NVIC_ISER0        /* nothing enabled ... */
        ldr     r1, [r1]
        cmp     r1, #0
        bne     row_failed
        ldr     r1, =faults            /* ... by the four refused accesses */
        ldr     r1, [r1]
        cmp     r1, #4
        bne     row_failed
        ldr     r1, =NVIC_ISPR0
        ldr     r1, [r1]
        cmp     r0, #1
        bne     1f
        cmp     r1, #0                 /* the refused STIR pended nothing */
        bne     row_failed
        ldr     r0, =SCB_CCR
        movs    r1, #2                 /* USERSETMPEND */
        str     r1, [r0]
        bx      lr
1:      cmp     r1, #1                 /* the allowed STIR pended IRQ0 */
        bne     row_failed
        b       row_passed
#endif
        push    {lr}
        bl      record
        pop     {pc}

        .thumb_func
NMI_Handler:
#if ROW == 10
        ldr     r0, =0x60000000        /* nothing there */
        ldr     r1, [r0]
        str     r1, [r0]
        movs    r5, #1
        bx      lr
#endif
        b       row_failed

        .thumb_func
BusFault_Handler:
#if ROW == 8
        ldr     r0, =SCB_CFSR
        ldr     r1, [r0]
        cmp     r1, #PRECISE
        bne     row_failed
        ldr     r0, =SCB_BFAR
        ldr     r1, [r0]
        cmp     r1, r9
        bne     row_failed
        b       resume_at_r10
#endif
        b       row_failed

        .thumb_func
UsageFault_Handler:
#if ROW == 3 || ROW == 4
        ldr     r0, =SCB_CFSR
        ldr     r1, [r0]
#if ROW == 3
        cmp     r1, #DIVBYZERO
#else
        cmp     r1, #UNALIGNED
#endif
        bne     row_failed
        ldr     r0, [sp, #24]          /* stacked PC: the instruction that faulted */
        cmp     r0, r9
        bne     row_failed
        b       resume_at_r10
#endif
#if ROW == 7
        ldr     r0, =SCB_CFSR
        ldr     r1, [r0]
        cmp     r1, #INVSTATE
        bne     row_failed
        ldr     r0, [sp, #28]          /* stacked xPSR: T clear, PendSV's number */
        tst     r0, #0x01000000
        bne     row_failed
        ubfx    r0, r0, #0, #9
        cmp     r0, #14
        bne     row_failed
        ldr     r0, [sp, #24]
        ldr     r1, =pendsv_without_thumb
        cmp     r0, r1
        bne     row_failed
        b       row_passed
#endif
        b       row_failed

pendsv_without_thumb:                  /* a plain label: its address is even */
        b       row_failed

        .thumb_func
HardFault_Handler:
        b       row_failed

        .thumb_func
Unexpected_Handler:
        b       row_failed

#include "row_result.inc"
