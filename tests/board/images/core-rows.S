/* Probe image: one behaviour of the Cortex-M3 exception model per ROW, each
 * checked against ARMv7-M; ends in row_passed or row_failed.
 *   ROW 1: SVC under PRIMASK escalates to HardFault, HFSR = FORCED, CFSR = 0
 *   ROW 2: SVC right after pending a higher-priority IRQ: the IRQ runs first, then the SVC
 *   ROW 3: SVC blocked by BASEPRI escalates, HFSR = FORCED, CFSR = 0
 *   ROW 4: FAULTMASK set in a handler is cleared by the exception return
 *   ROW 5: Thread mode on PSP: frame on PSP, EXC_RETURN 0xFFFFFFFD, back on PSP
 *   ROW 6: unaligned LDREX: UsageFault with CFSR.UNALIGNED, whatever CCR says
 *   ROW 7: BKPT without a debugger: HardFault, HFSR = DEBUGEVT, CFSR = 0
 *   ROW 8: UDIV by zero under CCR.DIV_0_TRP: UsageFault, CFSR.DIVBYZERO
 *   ROW 9: UDIV by zero without DIV_0_TRP: the result is 0, no fault
 *   ROW 10: unaligned LDR under CCR.UNALIGN_TRP: UsageFault, CFSR.UNALIGNED
 *   ROW 11: unaligned LDR without UNALIGN_TRP reads the bytes there
 *   ROW 12: unaligned LDRD: UsageFault, CFSR.UNALIGNED, whatever CCR says
 *   ROW 13: unaligned STM: UsageFault, CFSR.UNALIGNED, nothing stored
 *   ROW 14: an unaligned LDRD that a false IT condition skips does not fault
 *   ROW 15: unprivileged Thread mode on PSP: SVC and back, CONTROL and both stacks kept
 *   ROW 16: SP 4 mod 8: the frame is padded under CCR.STKALIGN (xPSR bit 9), not
 *           without it; SP comes back exactly either way
 *   ROW 17: nesting and tail-chaining: IRQ0 is pre-empted by IRQ1 (EXC_RETURN
 *           0xFFFFFFF1), then IRQ2 and PendSV follow IRQ0 back to back in
 *           priority order (0xFFFFFFF9 each); Thread mode's registers are intact
 *   ROW 18: a frame that reaches below SRAM: stacking error, HardFault with
 *           CFSR STKERR and HFSR FORCED
 *   ROW 19: the same with SP 0 (the frame wraps to the top of the address space)
 *   ROW 20: an IRQ held by PRIMASK, then by BASEPRI, is taken right after the
 *           CPSIE or MSR that lets it through (the masks change between two
 *           looks at them)
 *   ROW 21: an invalid EXC_RETURN (to Handler mode from the only active
 *           exception): the frame is popped, found to be Thread mode's and
 *           pushed back; UsageFault INVPC with LR the EXC_RETURN, the returning
 *           exception no longer active and its pending state, set again before
 *           that return, still set (QEMU 7.2 tail-chains to the pending
 *           exception instead, without the check)
 *   ROW 22: a reserved EXC_RETURN (0xFFFFFFF5): UsageFault INVPC on the frame
 *           as it is (SP not moved, nothing pushed), LR the EXC_RETURN, the
 *           returning exception no longer active
 *   ROW 23: a return to Thread mode (0xFFFFFFF9) while IRQ0 is still active,
 *           CCR.NONBASETHRDENA 0: the same, IRQ0 still active
 *   ROW 24: the frame a return pops lies below SRAM: BusFault UNSTKERR (BFAR
 *           not valid) on the frame as it is, LR the EXC_RETURN, the returning
 *           exception no longer active
 *   ROW 25: the same outside any memory with BusFault disabled: HardFault,
 *           CFSR UNSTKERR, HFSR FORCED
 *   ROW 26: the same returning to IRQ0 (0x80) from PendSV (0x40) with BusFault
 *           at 0x60: the BusFault pre-empts IRQ0, as PendSV is no longer active
 *   ROW 27: the same with BusFault at 0xA0, below IRQ0: HardFault, HFSR FORCED
 *   ROW 28: tail-chaining does not unstack: PendSV, pended by the SVC handler,
 *           starts with r0-r3, r12 and the flags as the SVC handler left them
 *           (UNKNOWN on entry, B1.5.6; the core keeps them); Thread mode gets
 *           its own back from the frame at the last return
 *   ROW 29: the same with Thread mode on PSP
 * A faulting instruction is labelled `faulting`: the UsageFault handler checks
 * that the frame returns to it (it did not complete).
 * The stack stays in the first 8 KiB of SRAM so that the image also runs on
 * QEMU's stm32vldiscovery.  */
        .syntax unified
        .cpu cortex-m3
        .thumb

        .equ    SCB_ICSR, 0xE000ED04
        .equ    SCB_CCR, 0xE000ED14
        .equ    SCB_SHPR2, 0xE000ED1C
        .equ    SCB_SHPR3, 0xE000ED20
        .equ    SCB_SHCSR, 0xE000ED24
        .equ    SCB_CFSR, 0xE000ED28
        .equ    SCB_HFSR, 0xE000ED2C
        .equ    NVIC_ISER0, 0xE000E100
        .equ    NVIC_ISPR0, 0xE000E200
        .equ    NVIC_IPR0, 0xE000E400
        .equ    NVIC_IABR0, 0xE000E300
        .equ    SCB_SHPR1, 0xE000ED18
        .equ    SHCSR_ACTIVE, 0x40A     /* PENDSVACT, USGFAULTACT, BUSFAULTACT */
        .equ    USGFAULTACT, 0x8
        .equ    BUSFAULTACT, 0x2
        .equ    INVPC, 0x40000
        .equ    UNSTKERR, 0x800
        .equ    FORCED, 0x40000000

#if ROW == 24 || ROW == 26 || ROW == 27
#define BAD_SP 0x1FFFFFF0              /* the frame starts 16 bytes below SRAM */
#elif ROW == 25
#define BAD_SP 0x60000000              /* nothing there on this part */
#endif

/* Fails the row unless (word at addr) AND mask == value. No stack used. */
        .macro  expect addr, mask, value
        ldr     r0, =\addr
        ldr     r1, [r0]
        ldr     r2, =\mask
        ands    r1, r1, r2
        ldr     r2, =\value
        cmp     r1, r2
        bne     row_failed
        .endm

/* A fault taken in a return, on the frame as the return found it: LR the
 * EXC_RETURN, SP where the returning handler left it (r8), the frame's stacked
 * PC unchanged (r9, unless BAD_SP). */
        .macro  expect_chained exc_return
        ldr     r0, =\exc_return
        cmp     lr, r0
        bne     row_failed
        cmp     sp, r8
        bne     row_failed
#ifndef BAD_SP
        ldr     r0, [sp, #24]
        cmp     r0, r9
        bne     row_failed
#endif
        .endm


        .section .vectors, "a"
        .word   0x20002000
        .word   Reset_Handler
        .word   Unexpected_Handler     /* NMI */
        .word   HardFault_Handler
        .word   Unexpected_Handler     /* MemManage */
        .word   BusFault_Handler
        .word   UsageFault_Handler
        .word   0, 0, 0, 0
        .word   SVC_Handler
        .word   Unexpected_Handler
        .word   0
        .word   PendSV_Handler
        .word   Unexpected_Handler     /* SysTick */
        .word   IRQ0_Handler
        .word   IRQ1_Handler
        .word   IRQ2_Handler

        .bss
order:  .space  48                     /* handlers in the order they ran */
words:  .word   0, 0, 0, 0
        .space  256
psp_top:

        .text
        .thumb_func
        .global Reset_Handler
Reset_Handler:
        ldr     r7, =order             /* r7: next free slot of order */
#if ROW == 1
        cpsid   i
        svc     #1
        b       row_failed
#elif ROW == 2
        ldr     r0, =SCB_SHPR2         /* SVCall priority 0x80, IRQ0 stays 0 */
        movs    r1, #0x80
        lsls    r1, r1, #24
        str     r1, [r0]
        ldr     r0, =NVIC_ISER0
        movs    r1, #1
        str     r1, [r0]
        ldr     r0, =NVIC_ISPR0
        str     r1, [r0]               /* IRQ0 pending ... */
        svc     #2                     /* ... in the same block as the SVC */
        ldr     r0, =order
        ldr     r1, [r0]
        cmp     r1, #16                /* IRQ0 first */
        bne     row_failed
        ldr     r1, [r0, #4]
        cmp     r1, #11                /* then SVCall */
        bne     row_failed
        cmp     r7, r0
        beq     row_failed
        b       row_passed
#elif ROW == 3
        ldr     r0, =SCB_SHPR2
        movs    r1, #0x80
        lsls    r1, r1, #24
        str     r1, [r0]
        movs    r0, #0x80
        msr     basepri, r0
        svc     #3
        b       row_failed
#elif ROW == 4
        ldr     r0, =SCB_ICSR
        movs    r1, #1
        lsls    r1, r1, #28            /* PENDSVSET */
        str     r1, [r0]
        isb
        mrs     r0, faultmask
        cmp     r0, #0
        bne     row_failed
        ldr     r0, =order
        ldr     r1, [r0]
        cmp     r1, #14                /* PendSV ran */
        bne     row_failed
        b       row_passed
#elif ROW == 5
        ldr     r0, =psp_top
        msr     psp, r0
        movs    r0, #2                 /* SPSEL: Thread mode on PSP */
        msr     control, r0
        isb
        mov     r8, sp                 /* the PSP value before the exception */
        ldr     r0, =0x5A5A0000
        ldr     r1, =SCB_ICSR
        movs    r2, #1
        lsls    r2, r2, #28
        str     r2, [r1]
        isb
        mov     r1, sp
        cmp     r1, r8                 /* back on the same stack, unstacked */
        bne     row_failed
        ldr     r1, =psp_top
        cmp     r1, r8
        bne     row_failed
        mrs     r1, control
        cmp     r1, #2
        bne     row_failed
        ldr     r1, =0x5A5A0000
        cmp     r0, r1
        bne     row_failed
        ldr     r0, =order
        ldr     r1, [r0]
        cmp     r1, #14
        bne     row_failed
        b       row_passed
#elif ROW == 6
        bl      usage_faults_on
        ldr     r0, =order + 1
faulting:
        ldrex   r1, [r0]
        b       row_failed
#elif ROW == 8 || ROW == 9
#if ROW == 8
        bl      usage_faults_on
        ldr     r0, =SCB_CCR
        movs    r1, #0x10              /* DIV_0_TRP */
        str     r1, [r0]
        dsb
        isb
#endif
        movs    r1, #100
        movs    r2, #0
        movs    r3, #7
faulting:
        udiv    r3, r1, r2
        cmp     r3, #0
        bne     row_failed
#if ROW == 8
        b       row_failed
#else
        b       row_passed
#endif
#elif ROW == 10 || ROW == 11
#if ROW == 10
        bl      usage_faults_on
        ldr     r0, =SCB_CCR
        movs    r1, #0x08              /* UNALIGN_TRP */
        str     r1, [r0]
        dsb
        isb
#endif
        ldr     r0, =words
        ldr     r1, =0x44332211
        str     r1, [r0]
        ldr     r1, =0x88776655
        str     r1, [r0, #4]
faulting:
        ldr     r2, [r0, #1]
#if ROW == 10
        b       row_failed
#else
        ldr     r1, =0x55443322
        cmp     r2, r1
        bne     row_failed
        b       row_passed
#endif
#elif ROW == 12
        bl      usage_faults_on
        ldr     r0, =words + 2
        movs    r2, #0
faulting:
        ldrd    r2, r3, [r0]
        b       row_failed
#elif ROW == 13
        bl      usage_faults_on
        ldr     r0, =words + 1
        ldr     r1, =0x11111111
        mov     r2, r1
faulting:
        stm     r0!, {r1, r2}
        b       row_failed
#elif ROW == 14
        bl      usage_faults_on
        ldr     r0, =words + 2
        movs    r1, #1
        cmp     r1, #2
        it      eq
        ldrdeq  r2, r3, [r0]
        b       row_passed
#elif ROW == 15
        ldr     r0, =psp_top
        msr     psp, r0
        mov     r9, sp                 /* MSP */
        movs    r0, #3                 /* SPSEL and nPRIV */
        msr     control, r0
        isb
        mov     r8, sp
        ldr     r0, =0x5A5A0000
        svc     #15
        mov     r1, sp
        cmp     r1, r8
        bne     row_failed
        mrs     r1, control
        cmp     r1, #3
        bne     row_failed
        ldr     r1, =0x5A5A0000
        cmp     r0, r1
        bne     row_failed
        ldr     r0, =order
        ldr     r1, [r0]
        cmp     r1, #11                /* SVCall ran */
        bne     row_failed
        b       row_passed
#elif ROW == 7
        bkpt    #7
        b       row_failed
#elif ROW == 16
        sub     sp, sp, #4             /* SP = 4 mod 8 */
        mov     r8, sp
        ldr     r4, =SCB_CCR
        movs    r1, #1
        lsls    r1, r1, #9             /* STKALIGN */
        str     r1, [r4]
        bl      pend_pendsv
        cmp     sp, r8
        bne     row_failed
        movs    r1, #0
        str     r1, [r4]
        bl      pend_pendsv
        cmp     sp, r8
        bne     row_failed
        ldr     r0, =order
        ldr     r1, [r0]
        ldr     r2, [r0, #4]
        cmp     r1, #14
        bne     row_failed
        cmp     r2, #14
        bne     row_failed
        b       row_passed
#elif ROW == 17
        ldr     r0, =NVIC_IPR0         /* IRQ0 0x80, IRQ1 0x40, IRQ2 0x80 */
        ldr     r1, =0x00804080
        str     r1, [r0]
        ldr     r0, =SCB_SHPR3         /* PendSV 0xF0 */
        movs    r1, #0xF0
        lsls    r1, r1, #16
        str     r1, [r0]
        ldr     r0, =NVIC_ISER0
        movs    r1, #7
        str     r1, [r0]
        mov     r8, sp
        ldr     r0, =NVIC_ISPR0
        movs    r1, #1
        ldr     r2, =0x22222222
        ldr     r3, =0x33333333
        mov     r12, r3
        str     r1, [r0]               /* IRQ0 pending */
        isb
        cmp     sp, r8
        bne     row_failed
        ldr     r4, =NVIC_ISPR0
        cmp     r0, r4
        bne     row_failed
        cmp     r1, #1
        bne     row_failed
        ldr     r4, =0x22222222
        cmp     r2, r4
        bne     row_failed
        ldr     r4, =0x33333333
        cmp     r3, r4
        bne     row_failed
        cmp     r12, r4
        bne     row_failed
        ldr     r0, =order             /* (IPSR, LR) as each handler saw them */
        adr     r1, row17_log
        movs    r2, #10
1:      ldr     r3, [r0], #4
        ldr     r4, [r1], #4
        cmp     r3, r4
        bne     row_failed
        subs    r2, r2, #1
        bne     1b
        b       row_passed
        .align  2
row17_log:
        .word   16, 0xFFFFFFF9, 17, 0xFFFFFFF1, 16, 0xFFFFFFF9, 18, 0xFFFFFFF9, 14, 0xFFFFFFF9
#elif ROW == 20
        ldr     r0, =NVIC_ISER0
        movs    r1, #1
        str     r1, [r0]
        ldr     r4, =NVIC_ISPR0
        cpsid   i
        str     r1, [r4]               /* IRQ0 pending, held by PRIMASK */
        isb
        movs    r5, #0
        cpsie   i
        isb
        movs    r5, #1                 /* IRQ0 has run before this */
        ldr     r0, =NVIC_IPR0         /* IRQ0 0x80 */
        movs    r2, #0x80
        str     r2, [r0]
        msr     basepri, r2
        str     r1, [r4]               /* pending again, held by BASEPRI */
        isb
        movs    r5, #0
        movs    r2, #0
        msr     basepri, r2
        isb
        movs    r5, #1
        ldr     r0, =order
        ldr     r1, [r0]
        ldr     r2, [r0, #4]
        cmp     r1, #16
        bne     row_failed
        cmp     r2, #16
        bne     row_failed
        b       row_passed
#elif ROW == 21
        bl      usage_faults_on
        ldr     r0, =SCB_SHPR3         /* PendSV 0xF0, below UsageFault */
        movs    r1, #0xF0
        lsls    r1, r1, #16
        str     r1, [r0]
        bl      pend_pendsv
        b       row_failed
#elif ROW == 22 || ROW == 24
        bl      usage_faults_on
        bl      pend_pendsv
        b       row_failed
#elif ROW == 25
        bl      pend_pendsv
        b       row_failed
#elif ROW == 23 || ROW == 26 || ROW == 27
        bl      usage_faults_on
        ldr     r0, =SCB_SHPR3         /* PendSV 0x40 */
        movs    r1, #0x40
        lsls    r1, r1, #16
        str     r1, [r0]
#if ROW == 26
        ldr     r0, =SCB_SHPR1         /* BusFault 0x60: above IRQ0, below PendSV */
        movs    r1, #0x60
        lsls    r1, r1, #8
        str     r1, [r0]
#elif ROW == 27
        ldr     r0, =SCB_SHPR1         /* BusFault 0xA0: below IRQ0 */
        movs    r1, #0xA0
        lsls    r1, r1, #8
        str     r1, [r0]
#endif
        ldr     r0, =NVIC_IPR0         /* IRQ0 0x80 */
        movs    r1, #0x80
        str     r1, [r0]
        ldr     r0, =NVIC_ISER0
        movs    r1, #1
        str     r1, [r0]
        ldr     r0, =NVIC_ISPR0
        str     r1, [r0]               /* IRQ0, which pends PendSV */
        isb
        b       row_failed
#elif ROW == 28 || ROW == 29
#if ROW == 29
        ldr     r0, =psp_top
        msr     psp, r0
        movs    r0, #2                 /* SPSEL: Thread mode on PSP */
        msr     control, r0
        isb
#endif
        movs    r5, #0                 /* PendSV sets it */
        movs    r0, #0
        subs    r0, r0, #1             /* N = 1, Z = 0, C = 0 */
        ldr     r0, =0x10000000        /* loads leave the flags alone */
        ldr     r1, =0x10000001
        ldr     r2, =0x10000002
        ldr     r3, =0x10000003
        ldr     r12, =0x1000000C
        svc     #28
        bpl     row_failed
        beq     row_failed
        bcs     row_failed
        cmp     r5, #1                 /* PendSV ran, chained to the SVC */
        bne     row_failed
        ldr     r4, =0x10000000
        cmp     r0, r4
        bne     row_failed
        adds    r4, #1
        cmp     r1, r4
        bne     row_failed
        adds    r4, #1
        cmp     r2, r4
        bne     row_failed
        adds    r4, #1
        cmp     r3, r4
        bne     row_failed
        adds    r4, #9
        cmp     r12, r4
        bne     row_failed
        b       row_passed
#elif ROW == 18 || ROW == 19
#if ROW == 18
        ldr     r0, =0x20000010        /* the frame starts 16 bytes below SRAM */
#else
        movs    r0, #0
#endif
        mov     sp, r0
        bl      pend_pendsv
        b       row_failed
#endif

        .thumb_func
pend_pendsv:
        ldr     r0, =SCB_ICSR
        movs    r1, #1
        lsls    r1, r1, #28            /* PENDSVSET */
        str     r1, [r0]
        isb
        bx      lr

        .thumb_func
log_entry:                             /* ROW 17: order[r7++] = IPSR, then r2 */
        mrs     r3, ipsr
        str     r3, [r7], #4
        str     r2, [r7], #4
        bx      lr

        .thumb_func
record:                                /* order[r7++] = IPSR */
        mrs     r3, ipsr
        str     r3, [r7], #4
        bx      lr

        .thumb_func
IRQ0_Handler:
#if ROW == 17
        push    {r4, lr}
        mov     r4, lr
        mov     r2, lr
        bl      log_entry
        ldr     r0, =NVIC_ISPR0
        movs    r1, #2
        str     r1, [r0]               /* IRQ1 pre-empts here */
        isb
        mov     r2, r4
        bl      log_entry              /* IRQ0 again, its EXC_RETURN kept */
        pop     {r4, pc}
#endif
#if ROW == 20
        cmp     r5, #0                 /* taken at once, not later */
        bne     row_failed
#endif
#if ROW == 23 || ROW == 26 || ROW == 27
        bl      pend_pendsv            /* PendSV pre-empts IRQ0 here */
        b       row_failed
#endif
        push    {lr}
        bl      record
        pop     {pc}

        .thumb_func
IRQ1_Handler:
#if ROW == 17
        push    {lr}
        mov     r2, lr
        bl      log_entry
        ldr     r0, =NVIC_ISPR0
        movs    r1, #4
        str     r1, [r0]               /* IRQ2: same priority as IRQ0, waits */
        bl      pend_pendsv            /* PendSV: lowest, waits */
        pop     {pc}
#endif
        b       row_failed

        .thumb_func
IRQ2_Handler:
#if ROW == 17
        push    {lr}
        mov     r2, lr
        bl      log_entry
        pop     {pc}
#endif
        b       row_failed

        .thumb_func
SVC_Handler:
#if ROW == 28 || ROW == 29
        push    {lr}
        bl      pend_pendsv            /* same priority: waits for this return */
        pop     {lr}
        movs    r0, #0xA0
        movs    r1, #0xA1
        movs    r2, #0xA2
        movs    r3, #0xA3
        mov     r12, #0xAC
        cmp     r0, #0xA0              /* N = 0, Z = 1, C = 1 */
        bx      lr
#endif
#if ROW == 15
        cmp     lr, #0xFFFFFFFD        /* from Thread mode on PSP */
        bne     row_failed
        mov     r1, sp                 /* on MSP, where Thread mode left it */
        cmp     r1, r9
        bne     row_failed
        mrs     r1, psp
        sub     r2, r8, #32
        cmp     r1, r2
        bne     row_failed
        movs    r0, #0
#endif
        push    {lr}
        bl      record
        pop     {pc}

        .thumb_func
PendSV_Handler:
#if ROW == 28 || ROW == 29
        bne     row_failed             /* the SVC handler's flags */
        bcc     row_failed
        bmi     row_failed
        cmp     r0, #0xA0              /* and its r0-r3, r12 */
        bne     row_failed
        cmp     r1, #0xA1
        bne     row_failed
        cmp     r2, #0xA2
        bne     row_failed
        cmp     r3, #0xA3
        bne     row_failed
        cmp     r12, #0xAC
        bne     row_failed
        movs    r5, #1
        bx      lr
#endif
#if ROW == 21
        bl      pend_pendsv            /* pending again while active */
        mov     r8, sp
        ldr     r9, [sp, #24]
        ldr     r0, =0xFFFFFFF1        /* to Handler mode: nothing else is active */
        bx      r0
#elif ROW == 22 || ROW == 23
        mov     r8, sp
        ldr     r9, [sp, #24]
#if ROW == 22
        ldr     r0, =0xFFFFFFF5        /* reserved */
#else
        ldr     r0, =0xFFFFFFF9        /* to Thread mode: IRQ0 is still active */
#endif
        bx      r0
#elif defined(BAD_SP)
        ldr     r0, =BAD_SP
        mov     sp, r0
        mov     r8, sp
        bx      lr
#endif
#if ROW == 17
        push    {lr}
        mov     r2, lr
        bl      log_entry
        pop     {pc}
#endif
#if ROW == 16
        mov     r1, sp
        ldr     r2, [r1, #28]          /* stacked xPSR */
        ldr     r0, =SCB_CCR
        ldr     r0, [r0]
        cbz     r0, 1f
        sub     r0, r8, #36            /* padded: 4 + 32 bytes below */
        cmp     r1, r0
        bne     row_failed
        tst     r2, #0x200
        beq     row_failed
        b       2f
1:      sub     r0, r8, #32
        cmp     r1, r0
        bne     row_failed
        tst     r2, #0x200
        bne     row_failed
2:
#endif
#if ROW == 5
        cmp     lr, #0xFFFFFFFD        /* from Thread mode on PSP */
        bne     row_failed
        mrs     r1, psp                /* the frame is on PSP: stacked r0 */
        sub     r2, r8, #32
        cmp     r1, r2
        bne     row_failed
        ldr     r2, [r1]
        ldr     r3, =0x5A5A0000
        cmp     r2, r3
        bne     row_failed
        mov     r1, sp                 /* the handler runs on MSP */
        ldr     r2, =0x20002000
        cmp     r1, r2
        bhi     row_failed             /* MSP, untouched by the frame on PSP */
        ldr     r2, =psp_top
        cmp     r1, r2
        bls     row_failed
        movs    r0, #0                 /* r0 comes back from the frame */
#endif
        push    {lr}
        bl      record
        pop     {lr}
#if ROW == 4
        cpsid   f
#endif
        bx      lr

        .thumb_func
BusFault_Handler:
#if ROW == 24 || ROW == 26
        expect  SCB_CFSR, 0xFFFFFFFF, UNSTKERR
        expect  SCB_HFSR, 0xFFFFFFFF, 0
        expect  SCB_SHCSR, SHCSR_ACTIVE, BUSFAULTACT
#if ROW == 24
        expect_chained 0xFFFFFFF9
#else
        expect_chained 0xFFFFFFF1
        expect  NVIC_IABR0, 1, 1       /* IRQ0, returned to, still active */
#endif
        b       row_passed
#endif
        b       row_failed

        .thumb_func
HardFault_Handler:
#if ROW == 25 || ROW == 27
        expect  SCB_CFSR, 0xFFFFFFFF, UNSTKERR
        expect  SCB_HFSR, 0xFFFFFFFF, FORCED
        expect  SCB_SHCSR, SHCSR_ACTIVE, 0
#if ROW == 25
        expect_chained 0xFFFFFFF9
#else
        expect_chained 0xFFFFFFF1
        expect  NVIC_IABR0, 1, 1
#endif
        b       row_passed
#endif
#if ROW == 18 || ROW == 19
        ldr     r0, =SCB_CFSR
        ldr     r1, [r0]
        cmp     r1, #0x1000            /* STKERR only */
        bne     row_failed
        ldr     r0, =SCB_HFSR
        ldr     r1, [r0]
        cmp     r1, #0x40000000        /* FORCED */
        bne     row_failed
        b       row_passed
#endif
        ldr     r0, =SCB_CFSR
        ldr     r1, [r0]
        cmp     r1, #0
        bne     row_failed
        ldr     r0, =SCB_HFSR
        ldr     r1, [r0]
#if ROW == 7
        cmp     r1, #0x80000000        /* DEBUGEVT */
#else
        cmp     r1, #0x40000000        /* FORCED */
#endif
        bne     row_failed
#if ROW == 1 || ROW == 3 || ROW == 7
        b       row_passed
#else
        b       row_failed
#endif

        .thumb_func
usage_faults_on:
        ldr     r0, =SCB_SHCSR
        movs    r1, #7                 /* MEMFAULTENA, BUSFAULTENA, USGFAULTENA */
        lsls    r1, r1, #16
        str     r1, [r0]
        bx      lr

#if ROW == 8
#define USAGE_CFSR 0x02000000          /* DIVBYZERO only */
#elif ROW == 6 || ROW == 10 || ROW == 12 || ROW == 13
#define USAGE_CFSR 0x01000000          /* UNALIGNED only */
#endif
        .thumb_func
UsageFault_Handler:
#if ROW >= 21 && ROW <= 23
        expect  SCB_CFSR, 0xFFFFFFFF, INVPC
        expect  SCB_HFSR, 0xFFFFFFFF, 0
        expect  SCB_SHCSR, SHCSR_ACTIVE, USGFAULTACT
#if ROW == 21
        expect  SCB_ICSR, 0x10000000, 0x10000000 /* PENDSVSET */
        expect_chained 0xFFFFFFF1      /* pushed back where it was popped */
        ldr     r0, [sp, #28]          /* a frame of Thread mode */
        lsls    r0, r0, #23
        bne     row_failed
#elif ROW == 22
        expect_chained 0xFFFFFFF5
#else
        expect_chained 0xFFFFFFF9
        expect  NVIC_IABR0, 1, 1
#endif
        b       row_passed
#endif
#ifdef USAGE_CFSR
        ldr     r0, =SCB_CFSR
        ldr     r1, [r0]
        ldr     r2, =USAGE_CFSR
        cmp     r1, r2
        bne     row_failed
        ldr     r0, =SCB_HFSR
        ldr     r1, [r0]
        cmp     r1, #0
        bne     row_failed
        ldr     r1, [sp, #24]          /* stacked PC: the faulting instruction */
        ldr     r2, =faulting
        cmp     r1, r2
        bne     row_failed
#if ROW == 13
        ldr     r0, =words             /* the store did not happen */
        ldr     r1, [r0]
        ldr     r2, [r0, #4]
        orrs    r1, r1, r2
        bne     row_failed
#endif
        b       row_passed
#endif
        .thumb_func
Unexpected_Handler:
        b       row_failed

#include "row_result.inc"
