// I2C bus master on the F1 "v1" block (RM0008 26.3.3, 26.6; errata ES096).
//
// Init: PE off, software reset, CR2.FREQ = APB1 MHz, CCR, TRISE (all with
// PE = 0), OAR1 (bit 14 kept at 1), PE on, then ACK (ACK is cleared while
// PE = 0).
//
// Transfers poll the status flags; the event interrupt stays off. Master
// sequence: bus free (SR2.BUSY = 0), START, SB, address byte, ADDR (cleared
// by reading SR1 then SR2), then the data phase:
// - transmit: each byte on TXE; after the last, TXE and BTF, then STOP;
// - receive 1 byte: ACK cleared while ADDR still holds SCL, ADDR cleared and
//   STOP set with interrupts masked (ES096: both must happen before the byte
//   has been clocked in), then RXNE;
// - receive 2 bytes: POS and ACK before START, ACK cleared right after ADDR,
//   BTF, STOP, two reads;
// - receive N > 2: RXNE per byte until three remain, then BTF, ACK off, read
//   N-2, BTF, STOP and read N-1 with interrupts masked, RXNE, read N.
// A NACK, lost arbitration or bus error (SR1 AF/ARLO/BERR) ends the transfer
// with HAL_ERROR; a step that does not finish within the time-out (counted
// from the start of the call) with HAL_TIMEOUT. Either way a pending START
// is withdrawn, STOP is requested, the error flags are cleared (write 0) and
// the handle is ready again. CR1 is never written while a STOP it asked for
// is pending: the next transfer first waits for the bus to be free.
#include "stm32f1xx_hal.h"
#include "stm32f1xx_hal_internal.h"

namespace {

constexpr uint32_t kBusErrors = I2C_SR1_BERR | I2C_SR1_ARLO | I2C_SR1_AF;
// SR1 BERR, ARLO and AF (bits 8-10) shifted down are the handle's error codes.
constexpr uint32_t kErrorShift = 8;
static_assert(I2C_SR1_BERR >> kErrorShift == HAL_I2C_ERROR_BERR && I2C_SR1_ARLO >> kErrorShift == HAL_I2C_ERROR_ARLO &&
              I2C_SR1_AF >> kErrorShift == HAL_I2C_ERROR_AF);
constexpr uint32_t kMaxFreqMhz = 36;

struct Transfer {
    I2C_HandleTypeDef* handle;
    uint32_t tickstart;
    uint32_t timeout;
};

// Waits until all flags are set in SR1. A bus error (at once) or the
// time-out ends the transfer: a pending START withdrawn, STOP requested, the
// error flags cleared, the handle ready; the result is then not HAL_OK.
HAL_StatusTypeDef wait_sr1(const Transfer& t, uint32_t flags) {
    I2C_TypeDef* i2c = t.handle->Instance;
    bool timed_out;
    for (;;) {
        uint32_t sr1 = i2c->SR1;
        if ((sr1 & kBusErrors) != 0) {
            timed_out = false;
            break;
        }
        if ((sr1 & flags) == flags) return HAL_OK;
        if (HAL_GetTick() - t.tickstart > t.timeout) {
            timed_out = true;
            break;
        }
    }
    uint32_t errors = i2c->SR1 & kBusErrors;
    uint32_t cr1 = i2c->CR1;
    if ((cr1 & I2C_CR1_STOP) == 0) i2c->CR1 = (cr1 & ~I2C_CR1_START) | I2C_CR1_STOP;
    if (errors != 0) i2c->SR1 = ~errors & 0xFFFF;
    t.handle->ErrorCode = (errors >> kErrorShift) | (timed_out ? HAL_I2C_ERROR_TIMEOUT : 0);
    t.handle->State = HAL_I2C_STATE_READY;
    return timed_out ? HAL_TIMEOUT : HAL_ERROR;
}

HAL_StatusTypeDef finish(const Transfer& t) {
    t.handle->State = HAL_I2C_STATE_READY;
    return HAL_OK;
}

// Bus free, START, address byte; on HAL_OK the slave has answered and ADDR
// is set, not yet cleared. cr1_bits (ACK, POS) go in before START.
HAL_StatusTypeDef begin(Transfer& t, HAL_I2C_StateTypeDef state, uint8_t address_byte, uint32_t cr1_bits) {
    I2C_HandleTypeDef* h = t.handle;
    if (h->State != HAL_I2C_STATE_READY) return HAL_BUSY;
    I2C_TypeDef* i2c = t.handle->Instance;
    if (!hal_wait_bits(i2c->SR2, I2C_SR2_BUSY, 0, t.tickstart, t.timeout)) {
        h->ErrorCode = HAL_I2C_ERROR_TIMEOUT;
        return HAL_BUSY;
    }
    h->State = state;
    h->ErrorCode = HAL_I2C_ERROR_NONE;

    if ((i2c->CR1 & I2C_CR1_PE) == 0) i2c->CR1 = i2c->CR1 | I2C_CR1_PE;
    // With the bus free, a START or STOP request still set is stale (one
    // made while the block was not master): drop it with POS and ACK.
    i2c->CR1 = (i2c->CR1 & ~(I2C_CR1_POS | I2C_CR1_ACK | I2C_CR1_START | I2C_CR1_STOP)) | cr1_bits;
    i2c->CR1 = i2c->CR1 | I2C_CR1_START;
    if (HAL_StatusTypeDef status = wait_sr1(t, I2C_SR1_SB); status != HAL_OK) return status;
    i2c->DR = address_byte;
    return wait_sr1(t, I2C_SR1_ADDR);
}

void clear_addr(I2C_TypeDef* i2c) {
    static_cast<void>(i2c->SR1);
    static_cast<void>(i2c->SR2);
}

}  // namespace

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef* hi2c) {
    if (hi2c == nullptr || hi2c->Instance == nullptr) return HAL_ERROR;
    // The settings as they are now: checked and programmed alike, whatever
    // HAL_I2C_MspInit does.
    const I2C_InitTypeDef init = hi2c->Init;
    I2C_TypeDef* i2c = hi2c->Instance;
    uint32_t speed = init.ClockSpeed;
    uint32_t pclk1 = hal_rcc_pclk1_hz();
    uint32_t freq = stm32f1::i2c_freq_mhz(pclk1);
    // The block needs 2 MHz for standard mode, 4 MHz for fast mode.
    uint32_t min_freq = speed <= stm32f1::kI2cStandardMaxHz ? 2 : 4;
    if (speed == 0 || speed > stm32f1::kI2cFastMaxHz || freq < min_freq || freq > kMaxFreqMhz ||
        stm32f1::i2c_ccr_count(pclk1, speed, init.DutyCycle) > I2C_CCR_CCR ||
        init.AddressingMode != I2C_ADDRESSINGMODE_7BIT) {
        return HAL_ERROR;
    }

    if (hi2c->State == HAL_I2C_STATE_RESET) HAL_I2C_MspInit(hi2c);
    hi2c->State = HAL_I2C_STATE_BUSY;

    i2c->CR1 = i2c->CR1 & ~I2C_CR1_PE;
    // Software reset: also clears a BUSY flag left by an interrupted transfer.
    i2c->CR1 = I2C_CR1_SWRST;
    i2c->CR1 = 0;
    i2c->CR2 = freq;
    i2c->CCR = stm32f1::i2c_ccr(pclk1, speed, init.DutyCycle);
    i2c->TRISE = stm32f1::i2c_trise(pclk1, speed);
    uint32_t cr1 = (init.GeneralCallMode & I2C_CR1_ENGC) | (init.NoStretchMode & I2C_CR1_NOSTRETCH);
    i2c->CR1 = cr1;
    i2c->OAR1 = I2C_ADDRESSINGMODE_7BIT | (init.OwnAddress1 & (I2C_OAR1_ADD0 | I2C_OAR1_ADD1_7));
    i2c->OAR2 = (init.DualAddressMode & I2C_OAR2_ENDUAL) | (init.OwnAddress2 & I2C_OAR2_ADD2);
    i2c->CR1 = cr1 | I2C_CR1_PE;
    i2c->CR1 = cr1 | I2C_CR1_PE | I2C_CR1_ACK;

    hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
    hi2c->State = HAL_I2C_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_I2C_Master_Transmit(I2C_HandleTypeDef* hi2c, uint16_t DevAddress, const uint8_t* pData,
                                          uint16_t Size, uint32_t Timeout) {
    if (hi2c == nullptr || (pData == nullptr && Size != 0)) return HAL_ERROR;
    Transfer t{hi2c, HAL_GetTick(), Timeout};
    HAL_StatusTypeDef status = begin(t, HAL_I2C_STATE_BUSY_TX, static_cast<uint8_t>(DevAddress & 0xFE), 0);
    if (status != HAL_OK) return status;
    I2C_TypeDef* i2c = t.handle->Instance;
    clear_addr(i2c);

    for (uint16_t left = Size; left > 0; --left) {
        if ((status = wait_sr1(t, I2C_SR1_TXE)) != HAL_OK) return status;
        i2c->DR = *pData++;
    }
    // The last byte has left the shift register and was acknowledged.
    if (Size != 0 && (status = wait_sr1(t, I2C_SR1_TXE | I2C_SR1_BTF)) != HAL_OK) return status;
    i2c->CR1 = i2c->CR1 | I2C_CR1_STOP;
    return finish(t);
}

HAL_StatusTypeDef HAL_I2C_Master_Receive(I2C_HandleTypeDef* hi2c, uint16_t DevAddress, uint8_t* pData, uint16_t Size,
                                         uint32_t Timeout) {
    if (hi2c == nullptr || pData == nullptr || Size == 0) return HAL_ERROR;
    Transfer t{hi2c, HAL_GetTick(), Timeout};
    uint32_t cr1_bits = Size == 2 ? I2C_CR1_ACK | I2C_CR1_POS : I2C_CR1_ACK;
    HAL_StatusTypeDef status = begin(t, HAL_I2C_STATE_BUSY_RX, static_cast<uint8_t>(DevAddress | 0x01), cr1_bits);
    if (status != HAL_OK) return status;
    I2C_TypeDef* i2c = t.handle->Instance;

    if (Size == 1) {
        // NACK the only byte; SCL is held while ADDR is set.
        i2c->CR1 = i2c->CR1 & ~I2C_CR1_ACK;
        uint32_t primask = __get_PRIMASK();
        __disable_irq();
        clear_addr(i2c);
        i2c->CR1 = i2c->CR1 | I2C_CR1_STOP;
        __set_PRIMASK(primask);
        if ((status = wait_sr1(t, I2C_SR1_RXNE)) != HAL_OK) return status;
        *pData = static_cast<uint8_t>(i2c->DR);
        return finish(t);
    }

    if (Size == 2) {
        // With POS set, clearing ACK now NACKs the second byte.
        uint32_t primask = __get_PRIMASK();
        __disable_irq();
        clear_addr(i2c);
        i2c->CR1 = i2c->CR1 & ~I2C_CR1_ACK;
        __set_PRIMASK(primask);
        // Byte 1 in DR, byte 2 in the shift register, SCL held.
        if ((status = wait_sr1(t, I2C_SR1_BTF)) != HAL_OK) return status;
        primask = __get_PRIMASK();
        __disable_irq();
        i2c->CR1 = i2c->CR1 | I2C_CR1_STOP;
        pData[0] = static_cast<uint8_t>(i2c->DR);
        __set_PRIMASK(primask);
        if ((status = wait_sr1(t, I2C_SR1_RXNE)) != HAL_OK) return status;
        pData[1] = static_cast<uint8_t>(i2c->DR);
        return finish(t);
    }

    clear_addr(i2c);
    for (uint16_t left = Size; left > 3; --left) {
        if ((status = wait_sr1(t, I2C_SR1_RXNE)) != HAL_OK) return status;
        *pData++ = static_cast<uint8_t>(i2c->DR);
    }
    // Byte N-2 in DR, N-1 in the shift register, SCL held: byte N gets the NACK.
    if ((status = wait_sr1(t, I2C_SR1_BTF)) != HAL_OK) return status;
    i2c->CR1 = i2c->CR1 & ~I2C_CR1_ACK;
    *pData++ = static_cast<uint8_t>(i2c->DR);
    if ((status = wait_sr1(t, I2C_SR1_BTF)) != HAL_OK) return status;
    uint32_t primask = __get_PRIMASK();
    __disable_irq();
    i2c->CR1 = i2c->CR1 | I2C_CR1_STOP;
    *pData++ = static_cast<uint8_t>(i2c->DR);
    __set_PRIMASK(primask);
    if ((status = wait_sr1(t, I2C_SR1_RXNE)) != HAL_OK) return status;
    *pData = static_cast<uint8_t>(i2c->DR);
    return finish(t);
}

void HAL_I2C_EV_IRQHandler(I2C_HandleTypeDef* hi2c) {
    if (hi2c == nullptr || hi2c->Instance == nullptr) return;
    // No transfer here runs on interrupts: silence the block's event and
    // buffer interrupts. SR1/SR2/DR are not read, as reading them would
    // clear flags the polling code is waiting for.
    I2C_TypeDef* i2c = hi2c->Instance;
    uint32_t cr2 = i2c->CR2;
    if ((cr2 & (I2C_CR2_ITEVTEN | I2C_CR2_ITBUFEN)) != 0) i2c->CR2 = cr2 & ~(I2C_CR2_ITEVTEN | I2C_CR2_ITBUFEN);
}
