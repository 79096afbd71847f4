// The simulated wiringPi's settings: the input gives the values of the
// VESKEL_SIM_* variables in turn, separated by NUL (a missing one is unset).
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "settings.hpp"

namespace {
constexpr std::array<const char*, 8> kNames = {"VESKEL_SIM_CLOCK",   "VESKEL_SIM_STOP_MS",   "VESKEL_SIM_SIGINT_AT",
                                               "VESKEL_SIM_TRACE",   "VESKEL_SIM_CHIP",      "VESKEL_SIM_NO_CHIP",
                                               "VESKEL_SIM_SETUP_FAIL", "VESKEL_SIM_ISSUE_FILE"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<std::string, kNames.size()> values;
    std::size_t set = 0;
    for (std::size_t i = 0; i < size && set < values.size(); ++i) {
        if (data[i] == 0) ++set;
        else values[set] += static_cast<char>(data[i]);
    }
    const std::size_t given = set < values.size() ? set + 1 : set;
    const wiringpisim::Environment env = [&](const char* name) -> const char* {
        for (std::size_t i = 0; i < given; ++i)
            if (std::strcmp(kNames[i], name) == 0) return values[i].c_str();
        return nullptr;
    };
    try {
        const wiringpisim::Settings s = wiringpisim::parse_settings(env);
        if (s.stop_ms && *s.stop_ms < 0) __builtin_trap();
        if (s.sigint_at && *s.sigint_at == 0) __builtin_trap();
    } catch (const std::invalid_argument& e) {
        if (std::strstr(e.what(), "VESKEL_SIM_") == nullptr) __builtin_trap();   // names the variable
    }
    return 0;
}
