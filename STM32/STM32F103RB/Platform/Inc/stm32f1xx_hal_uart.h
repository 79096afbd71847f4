// Asynchronous serial port (USART in UART mode): initialisation and blocking
// transmit.
#pragma once

#include <cstdint>

#include "stm32f1xx_hal_def.h"

struct UART_InitTypeDef {
    uint32_t BaudRate;
    uint32_t WordLength;    // UART_WORDLENGTH_8B / _9B
    uint32_t StopBits;      // UART_STOPBITS_1 / _2
    uint32_t Parity;        // UART_PARITY_NONE / _EVEN / _ODD
    uint32_t Mode;          // UART_MODE_RX / _TX / _TX_RX
    uint32_t HwFlowCtl;     // UART_HWCONTROL_*
    uint32_t OverSampling;  // UART_OVERSAMPLING_16 (the only one on the F1)
};

enum HAL_UART_StateTypeDef : uint8_t {
    HAL_UART_STATE_RESET = 0x00,  // not initialised
    HAL_UART_STATE_READY = 0x20,
    HAL_UART_STATE_BUSY = 0x24,  // initialisation running
    HAL_UART_STATE_BUSY_TX = 0x21,
};

inline constexpr uint32_t HAL_UART_ERROR_NONE = 0x00;

struct UART_HandleTypeDef {
    USART_TypeDef* Instance;
    UART_InitTypeDef Init;
    HAL_UART_StateTypeDef gState;   // transmit side and the handle as a whole
    HAL_UART_StateTypeDef RxState;  // receive side
    uint32_t ErrorCode;
};

inline constexpr uint32_t UART_WORDLENGTH_8B = 0x0;
inline constexpr uint32_t UART_WORDLENGTH_9B = USART_CR1_M;
inline constexpr uint32_t UART_STOPBITS_1 = 0x0;
inline constexpr uint32_t UART_STOPBITS_2 = 0x2000;  // CR2.STOP = 10
inline constexpr uint32_t UART_PARITY_NONE = 0x0;
inline constexpr uint32_t UART_PARITY_EVEN = USART_CR1_PCE;
inline constexpr uint32_t UART_PARITY_ODD = USART_CR1_PCE | USART_CR1_PS;
inline constexpr uint32_t UART_MODE_RX = USART_CR1_RE;
inline constexpr uint32_t UART_MODE_TX = USART_CR1_TE;
inline constexpr uint32_t UART_MODE_TX_RX = USART_CR1_TE | USART_CR1_RE;
inline constexpr uint32_t UART_HWCONTROL_NONE = 0x0;
inline constexpr uint32_t UART_HWCONTROL_RTS = USART_CR3_RTSE;
inline constexpr uint32_t UART_HWCONTROL_CTS = USART_CR3_CTSE;
inline constexpr uint32_t UART_HWCONTROL_RTS_CTS = USART_CR3_RTSE | USART_CR3_CTSE;
inline constexpr uint32_t UART_OVERSAMPLING_16 = 0x0;

// Called back by HAL_UART_Init while gState is still reset (pins, clock);
// defined by the firmware.
void HAL_UART_MspInit(UART_HandleTypeDef* huart);

// Programs the USART from huart->Init, as it is when the call starts (read
// before HAL_UART_MspInit), the divisor from its bus clock.
// HAL_ERROR for a setting it cannot take (nothing is touched then).
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
// Sends Size bytes (9-bit frames without parity: two bytes per frame, low
// byte first), then waits until the last frame has left. Timeout in ticks
// bounds the whole call; HAL_TIMEOUT leaves the handle ready.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size, uint32_t Timeout);
