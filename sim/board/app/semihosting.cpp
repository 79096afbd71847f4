#include "app/semihosting.hpp"

#include <cstdio>
#include <vector>

namespace board {
inline namespace app {

using namespace semihosting;

namespace {
constexpr std::uint32_t kFailed = 0xFFFFFFFFu;              // -1
constexpr std::size_t kMostText = 64 * 1024;                // a SYS_WRITE0 string without an end stops there
constexpr std::uint32_t kWriteModes = 4, kAppendModes = 8;  // SYS_OPEN modes 0-3 read, 4-7 write, 8-11 append

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02x", v);
    return text;
}
}  // namespace

bool Semihosting::read_words(std::uint32_t address, std::uint32_t* out, std::size_t n) {
    return host_.read(address, out, n * 4);  // the target is little-endian, as the host
}

std::uint32_t Semihosting::unsupported(const std::string& what) {
    if (host_.warn) host_.warn("semihosting " + what);
    return kFailed;
}

std::uint32_t Semihosting::call(std::uint32_t op, std::uint32_t arg) {
    switch (op) {
    case SYS_WRITEC: {
        char c = 0;
        if (!host_.read(arg, &c, 1)) return unsupported("SYS_WRITEC of an unreadable address " + hex(arg));
        host_.console(std::string_view(&c, 1));
        return 0;
    }
    case SYS_WRITE0: {
        std::string text;
        for (char c = 0;
             text.size() < kMostText && host_.read(arg + static_cast<std::uint32_t>(text.size()), &c, 1) && c != '\0';)
            text += c;
        host_.console(text);
        return 0;
    }
    case SYS_WRITE: {
        std::uint32_t block[3] = {};  // handle, buffer, length
        if (!read_words(arg, block, 3)) return unsupported("SYS_WRITE with an unreadable block at " + hex(arg));
        const std::uint32_t length = block[2];
        if (block[0] != kStdout && block[0] != kStderr) {
            unsupported("SYS_WRITE to handle " + std::to_string(block[0]) + " (only 1 and 2 are open)");
            return length;  // nothing written
        }
        std::vector<char> bytes(length);
        if (length > 0 && !host_.read(block[1], bytes.data(), length))
            return unsupported("SYS_WRITE of an unreadable buffer at " + hex(block[1])), length;
        (block[0] == kStdout ? host_.console : host_.standard_error)(std::string_view(bytes.data(), length));
        return 0;
    }
    case SYS_OPEN: {
        std::uint32_t block[3] = {};  // name, mode, name length
        if (!read_words(arg, block, 3)) return unsupported("SYS_OPEN with an unreadable block at " + hex(arg));
        std::string name(block[2] <= 256 ? block[2] : 0, '\0');
        if (!name.empty() && !host_.read(block[0], name.data(), name.size()))
            return unsupported("SYS_OPEN of an unreadable name");
        if (name != ":tt" || block[1] > 11) return unsupported("SYS_OPEN of '" + name + "' (only :tt)");
        return block[1] < kWriteModes ? kStdin : block[1] < kAppendModes ? kStdout : kStderr;
    }
    case SYS_CLOCK: return static_cast<std::uint32_t>(host_.now_ns() / 10'000'000);  // centiseconds
    case SYS_TIME: return kEpochAtStart + static_cast<std::uint32_t>(host_.now_ns() / 1'000'000'000);
    case SYS_ELAPSED: {
        const auto ticks = static_cast<std::uint64_t>(host_.now_ns());
        const std::uint32_t words[2] = {static_cast<std::uint32_t>(ticks), static_cast<std::uint32_t>(ticks >> 32)};
        if (!host_.write(arg, words, sizeof words)) return unsupported("SYS_ELAPSED to an unwritable address");
        return 0;
    }
    case SYS_TICKFREQ: return kTicksPerSecond;
    case SYS_EXIT:
        // 32-bit callers pass the reason itself; an application's own exit is status 0.
        exit_status_ = arg == ADP_Stopped_ApplicationExit ? 0 : 1;
        return 0;
    case SYS_EXIT_EXTENDED: {
        std::uint32_t block[2] = {};  // reason, subcode (the status)
        if (!read_words(arg, block, 2)) return unsupported("SYS_EXIT_EXTENDED with an unreadable block");
        exit_status_ = block[0] == ADP_Stopped_ApplicationExit ? static_cast<int>(block[1] & 0xFF) : 1;
        return 0;
    }
    default: return unsupported("call " + hex(op) + " not supported");
    }
}

}  // namespace app
}  // namespace board
