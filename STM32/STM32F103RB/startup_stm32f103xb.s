/* Start-up of the STM32F103xB (Cortex-M3): vector table, reset entry,
 * weak default handlers and the stack reservation. */
    .syntax unified
    .cpu cortex-m3
    .thumb

    .equ Stack_Size, 0x400

/* The stack sits after .bss (see the linker script); its top is the
 * initial stack pointer. */
    .section STACK, "aw", %nobits
    .balign 8
Stack_Mem:
    .space Stack_Size
    .global __initial_sp
__initial_sp:

/* Every handler name is weak: a strong definition elsewhere takes the slot. */

    .macro IRQ_HANDLER name
    .weak \name
    .thumb_set \name, Default_Handler
    .word \name
    .endm

    .section .isr_vector, "a", %progbits
    .balign 4
    .global __Vectors, __Vectors_End, __Vectors_Size
__Vectors:
    .word __initial_sp
    .word Reset_Handler
    .word NMI_Handler
    .word HardFault_Handler
    .word MemManage_Handler
    .word BusFault_Handler
    .word UsageFault_Handler
    .word 0, 0, 0, 0
    .word SVC_Handler
    .word DebugMon_Handler
    .word 0
    .word PendSV_Handler
    .word SysTick_Handler
    /* IRQ 0 to 42 */
    IRQ_HANDLER WWDG_IRQHandler
    IRQ_HANDLER PVD_IRQHandler
    IRQ_HANDLER TAMPER_IRQHandler
    IRQ_HANDLER RTC_IRQHandler
    IRQ_HANDLER FLASH_IRQHandler
    IRQ_HANDLER RCC_IRQHandler
    IRQ_HANDLER EXTI0_IRQHandler
    IRQ_HANDLER EXTI1_IRQHandler
    IRQ_HANDLER EXTI2_IRQHandler
    IRQ_HANDLER EXTI3_IRQHandler
    IRQ_HANDLER EXTI4_IRQHandler
    IRQ_HANDLER DMA1_Channel1_IRQHandler
    IRQ_HANDLER DMA1_Channel2_IRQHandler
    IRQ_HANDLER DMA1_Channel3_IRQHandler
    IRQ_HANDLER DMA1_Channel4_IRQHandler
    IRQ_HANDLER DMA1_Channel5_IRQHandler
    IRQ_HANDLER DMA1_Channel6_IRQHandler
    IRQ_HANDLER DMA1_Channel7_IRQHandler
    IRQ_HANDLER ADC1_2_IRQHandler
    IRQ_HANDLER USB_HP_CAN1_TX_IRQHandler
    IRQ_HANDLER USB_LP_CAN1_RX0_IRQHandler
    IRQ_HANDLER CAN1_RX1_IRQHandler
    IRQ_HANDLER CAN1_SCE_IRQHandler
    IRQ_HANDLER EXTI9_5_IRQHandler
    IRQ_HANDLER TIM1_BRK_IRQHandler
    IRQ_HANDLER TIM1_UP_IRQHandler
    IRQ_HANDLER TIM1_TRG_COM_IRQHandler
    IRQ_HANDLER TIM1_CC_IRQHandler
    IRQ_HANDLER TIM2_IRQHandler
    IRQ_HANDLER TIM3_IRQHandler
    IRQ_HANDLER TIM4_IRQHandler
    IRQ_HANDLER I2C1_EV_IRQHandler
    IRQ_HANDLER I2C1_ER_IRQHandler
    IRQ_HANDLER I2C2_EV_IRQHandler
    IRQ_HANDLER I2C2_ER_IRQHandler
    IRQ_HANDLER SPI1_IRQHandler
    IRQ_HANDLER SPI2_IRQHandler
    IRQ_HANDLER USART1_IRQHandler
    IRQ_HANDLER USART2_IRQHandler
    IRQ_HANDLER USART3_IRQHandler
    IRQ_HANDLER EXTI15_10_IRQHandler
    IRQ_HANDLER RTC_Alarm_IRQHandler
    IRQ_HANDLER USBWakeUp_IRQHandler
__Vectors_End:
    .equ __Vectors_Size, __Vectors_End - __Vectors

    .text

/* Reset entry: SystemInit first, then the run-time start-up: stack pointer
 * to its top again, .data copied from flash, everything from the end of
 * .data (where .bss starts) to the top of the stack cleared (nothing lives
 * on the stack yet), then main. */
    .section .text.Reset_Handler, "ax", %progbits
    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    bl SystemInit
    ldr r1, =__initial_sp
    mov sp, r1

    ldr r0, =__data_start__
    ldr r2, =__data_end__
    ldr r3, =__data_load__
copy_data:
    cmp r0, r2
    bhs copy_done
    ldr r4, [r3], #4
    str r4, [r0], #4
    b copy_data
copy_done:

    /* r0 is at the end of .data, r1 still the stack top. */
    movs r3, #0
clear_ram:
    cmp r0, r1
    bhs clear_done
    str r3, [r0], #4
    b clear_ram
clear_done:

    bl main
    b .
    .size Reset_Handler, . - Reset_Handler
    .ltorg

/* Weak endless-loop defaults of the core exceptions. */
    .macro WEAK_LOOP name
    .section .text.\name, "ax", %progbits
    .weak \name
    .type \name, %function
    .thumb_func
\name:
    b .
    .size \name, . - \name
    .endm

    WEAK_LOOP NMI_Handler
    WEAK_LOOP HardFault_Handler
    WEAK_LOOP MemManage_Handler
    WEAK_LOOP BusFault_Handler
    WEAK_LOOP UsageFault_Handler
    WEAK_LOOP SVC_Handler
    WEAK_LOOP DebugMon_Handler
    WEAK_LOOP PendSV_Handler
    WEAK_LOOP SysTick_Handler

/* Every peripheral interrupt nobody serves ends here. */
    .section .text.Default_Handler, "ax", %progbits
    .global Default_Handler
    .type Default_Handler, %function
    .thumb_func
Default_Handler:
    b .
    .size Default_Handler, . - Default_Handler
