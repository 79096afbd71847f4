// Result codes and common values of the platform layer.
#pragma once

#include <cstdint>

#include "stm32f103xb.h"
#include "stm32f1xx_hal_conf.h"

enum HAL_StatusTypeDef {
    HAL_OK = 0x00,
    HAL_ERROR = 0x01,
    HAL_BUSY = 0x02,
    HAL_TIMEOUT = 0x03,
};

// A time-out that never expires.
inline constexpr uint32_t HAL_MAX_DELAY = 0xFFFFFFFFu;

#define UNUSED(X) static_cast<void>(X)
