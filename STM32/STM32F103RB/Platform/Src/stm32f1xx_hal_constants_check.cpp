// Host build: compiling this runs the compile-time checks of the derived
// register constants (the static_asserts in stm32f1xx_hal_constants.h) with
// the host compiler as well.
#include "stm32f1xx_hal_constants.h"
