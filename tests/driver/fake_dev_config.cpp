// The device layer as the Linux build of the driver sees it: the INT pin as
// start-up sets it on Raspbian, the GPIO mode, recorded, and console lines, on
// stdio for the tests to capture.
#include <cstdio>

#include "DEV_Config.h"
#include "recording_bus.hpp"

int INT_PIN = 4;

void DEV_Console_Line(const char* text) { std::puts(text); }

void DEV_GPIO_Mode(std::uint16_t Pin, std::uint16_t Mode) {
    if (auto* bus = drivertest::RecordingBus::active()) bus->gpio_mode(Pin, Mode);
}
