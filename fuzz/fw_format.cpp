// The firmware's printf formatter on any text: sixteen int arguments are
// there, so a text with more %d than that is cut. What it reports as the
// count is what it gave the sink.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "console_format.h"

namespace {

constexpr int kArgs = 16;

int format(std::string& out, const char* text, ...) {
    std::va_list args;
    va_start(args, text);
    const int count = console::format([&out](char c) { out.push_back(c); }, text, args);
    va_end(args);
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int a[kArgs] = {};
    const std::size_t argument_bytes = std::min(size, sizeof a);
    std::memcpy(a, data, argument_bytes);
    std::string text(reinterpret_cast<const char*>(data + argument_bytes), size - argument_bytes);
    text = text.substr(0, text.find('\0'));
    // Only %d takes an argument: keep at most kArgs of them.
    int conversions = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (text[i + 1] == 'd' && ++conversions > kArgs) {
            text.resize(i);
            break;
        }
        ++i;  // "%%" and "%x" are one unit each
    }
    std::string out;
    const int count = format(out, text.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
                             a[11], a[12], a[13], a[14], a[15]);
    if (count != static_cast<int>(out.size())) __builtin_trap();
    if (out.size() > text.size() + 11 * static_cast<std::size_t>(kArgs)) __builtin_trap();
    if (out.find('\0') != std::string::npos) __builtin_trap();
    return 0;
}
