// USART in asynchronous mode (RM0008 27.3, 27.6). Init with UE = 0: CR1
// word length, parity, TE/RE; CR2 stop bits (clock and LIN off); CR3 flow
// control (IrDA, half-duplex, smartcard off); BRR from the bus clock
// (USART1 on APB2, the others on APB1) with 16x oversampling; then UE = 1.
// Transmit writes DR whenever TXE is set and finally waits for TC, so the
// last frame has left the pin when the call returns.
#include "stm32f1xx_hal.h"
#include "stm32f1xx_hal_internal.h"

namespace {

constexpr uint32_t kMinBrr = 0x10;  // mantissa at least 1
constexpr uint32_t kMaxBrr = USART_BRR_DIV_Mantissa | USART_BRR_DIV_Fraction;

}  // namespace

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
    if (huart == nullptr || huart->Instance == nullptr) return HAL_ERROR;
    // The settings as they are now: checked and programmed alike, whatever
    // HAL_UART_MspInit does.
    const UART_InitTypeDef init = huart->Init;
    USART_TypeDef* usart = huart->Instance;
    uint32_t pclk = usart == USART1 ? hal_rcc_pclk2_hz() : hal_rcc_pclk1_hz();
    uint32_t baud = init.BaudRate;
    // Each setting is masked to its own field; what cannot be set is refused.
    if (baud == 0 || baud > pclk / 16 || init.OverSampling != UART_OVERSAMPLING_16) return HAL_ERROR;
    uint32_t brr = stm32f1::uart_brr(pclk, baud);
    if (brr < kMinBrr || brr > kMaxBrr) return HAL_ERROR;

    if (huart->gState == HAL_UART_STATE_RESET) HAL_UART_MspInit(huart);
    huart->gState = HAL_UART_STATE_BUSY;

    usart->CR1 = usart->CR1 & ~USART_CR1_UE;
    usart->CR2 =
        (usart->CR2 & ~(USART_CR2_STOP | USART_CR2_CLKEN | USART_CR2_LINEN)) | (init.StopBits & USART_CR2_STOP);
    constexpr uint32_t cr1_fields = USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE;
    usart->CR1 = (usart->CR1 & ~cr1_fields) | ((init.WordLength | init.Parity | init.Mode) & cr1_fields);
    constexpr uint32_t cr3_off = USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_IREN | USART_CR3_HDSEL | USART_CR3_SCEN;
    usart->CR3 = (usart->CR3 & ~cr3_off) | (init.HwFlowCtl & (USART_CR3_RTSE | USART_CR3_CTSE));
    usart->BRR = brr;
    usart->CR1 = usart->CR1 | USART_CR1_UE;

    huart->ErrorCode = HAL_UART_ERROR_NONE;
    huart->gState = HAL_UART_STATE_READY;
    huart->RxState = HAL_UART_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size, uint32_t Timeout) {
    if (huart == nullptr) return HAL_ERROR;
    if (huart->gState != HAL_UART_STATE_READY) return HAL_BUSY;
    if (pData == nullptr || Size == 0) return HAL_ERROR;
    huart->gState = HAL_UART_STATE_BUSY_TX;
    USART_TypeDef* usart = huart->Instance;
    uint32_t start = HAL_GetTick();
    // 9 data bits without parity: each frame takes two bytes, low byte first.
    bool nine_bits = huart->Init.WordLength == UART_WORDLENGTH_9B && huart->Init.Parity == UART_PARITY_NONE;

    HAL_StatusTypeDef status = HAL_OK;
    for (uint16_t left = Size; left > 0 && status == HAL_OK; --left) {
        if (!hal_wait_bits(usart->SR, USART_SR_TXE, USART_SR_TXE, start, Timeout)) {
            status = HAL_TIMEOUT;
        } else if (nine_bits && left > 1) {
            usart->DR = (pData[0] | static_cast<uint32_t>(pData[1]) << 8) & 0x1FF;
            pData += 2;
            --left;
        } else {
            usart->DR = *pData++;
        }
    }
    if (status == HAL_OK && !hal_wait_bits(usart->SR, USART_SR_TC, USART_SR_TC, start, Timeout)) status = HAL_TIMEOUT;
    huart->gState = HAL_UART_STATE_READY;
    return status;
}
