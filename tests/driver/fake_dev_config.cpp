// The one device-layer call the Linux build of the driver makes, recorded.
#include "DEV_Config.h"
#include "recording_bus.hpp"

void DEV_GPIO_Mode(std::uint16_t Pin, std::uint16_t Mode) {
    if (auto* bus = drivertest::RecordingBus::active()) bus->gpio_mode(Pin, Mode);
}
