// The chip's state file loader on any text: a file is refused with
// StateFileError or loads into a chip that runs, and a loaded chip saved and
// loaded again is the same chip.
#include <cstdint>
#include <string>

#include "pcf8563_model.hpp"

namespace {

constexpr std::int64_t kRealtimeNow = 1'800'000'000'000'000'000;  // the wall clock the loads see

std::string registers(pcf8563sim::Chip& chip) {
    std::string regs;
    for (const std::uint8_t r : chip.peek_all()) regs += static_cast<char>(r);
    return regs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool on_battery = size > 0 && (data[size - 1] & 1);

    pcf8563sim::ManualClock clock;
    pcf8563sim::Chip chip(clock);
    chip.power_on();
    try {
        chip.load_text(text, "fuzz.state", on_battery, kRealtimeNow);
    } catch (const pcf8563sim::StateFileError&) {
        return 0;
    }

    // Saved now and loaded into a second chip on the same clock: the same chip.
    pcf8563sim::Chip again(clock);
    again.power_on();
    again.load_text(chip.state_text(kRealtimeNow), "copy.state", false, kRealtimeNow);
    if (registers(again) != registers(chip) || again.int_released() != chip.int_released() ||
        again.next_int_change_ns() != chip.next_int_change_ns())
        __builtin_trap();

    // And it runs: four days in twelve-hour steps, with the INT line looked at as an owner would.
    for (int step = 0; step < 8; ++step) {
        clock.advance_ns(43'200'000'000'000);
        (void)chip.int_released();
        (void)chip.next_int_change_ns();
        (void)chip.read_register(static_cast<std::uint8_t>(step * 2));
    }
    return 0;
}
