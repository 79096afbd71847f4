// Scenario files: any input either loads, with steps that make sense, or is
// refused with a message naming the file; nothing else escapes the parser.
#include <cstdint>
#include <cstring>
#include <string>

#include "scenario_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto pins = [](std::string_view name) -> std::optional<std::string> {
        if (name == "INT" || name == "SDA") return std::string(name);
        return std::nullopt;
    };
    try {
        const veskel::scenario::Scenario sc = veskel::scenario::parse_scenario(text, "f.yaml", pins);
        if (sc.steps.empty() || sc.budget_ns < 0) __builtin_trap();
        for (const auto& step : sc.steps)
            if (step.line < 1 || step.duration_ns < 0 || (step.timeout_ns && *step.timeout_ns < 0)) __builtin_trap();
    } catch (const veskel::scenario::ScenarioError& e) {
        if (std::strncmp(e.what(), "f.yaml", 6) != 0) __builtin_trap();
    }
    return 0;
}
