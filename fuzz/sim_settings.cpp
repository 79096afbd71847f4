// The simulated wiringPi's settings: the input gives the values of the
// variables in the order the parser asks for them, separated by NUL (one past
// the last value is unset), so a setting added later is fuzzed too.
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> values(1);
    for (std::size_t i = 0; i < size && values.size() < 32; ++i) {
        if (data[i] == 0)
            values.emplace_back();
        else
            values.back() += static_cast<char>(data[i]);
    }
    std::map<std::string, std::size_t> asked;
    const wiringpisim::Environment env = [&](const char* name) -> const char* {
        const std::size_t index = asked.emplace(name, asked.size()).first->second;
        return index < values.size() ? values[index].c_str() : nullptr;
    };
    try {
        const wiringpisim::Settings s = wiringpisim::parse_settings(env);
        if (s.stop_ms && *s.stop_ms < 0) __builtin_trap();
        if (s.sigint_at && *s.sigint_at == 0) __builtin_trap();
    } catch (const std::invalid_argument& e) {
        if (std::strstr(e.what(), "VESKEL_SIM_") == nullptr) __builtin_trap();  // names the variable
    }
    return 0;
}
