// The chip on its battery between program runs: a small text file with every
// register, the divider and timer phases and a wall-clock reference.
//
//   pcf8563-state 1
//   registers 08 00 80 00 00 01 00 01 00 80 80 80 80 80 03 00
//   timer-count 0
//   timer-phase 0
//   divider 0
//   pending-tick 0
//   int-pulse-left 0
//   pointer 0
//   subcycle 0
//   realtime-ns 1766371200000000000
//   checksum 5f0e12ab
//
// registers: the implemented bits of 00h..0Fh in hex (0Fh holds the timer's
// reload value n); timer-count: the live countdown that 0Fh reads;
// timer-phase: 32.768 kHz cycles into the current timer source period;
// divider: cycles since the last 1 Hz tick (0..32767); pending-tick: a tick
// held by a transfer, applied when the file is loaded; int-pulse-left:
// cycles of the timer's INT pulse still to run; subcycle: how far into the
// current 32.768 kHz cycle the save happened, in 1/32768 ns (0..999999999);
// realtime-ns: CLOCK_REALTIME at the save; checksum: FNV-1a (32 bit, hex)
// over every byte before the checksum line. A file never holds a transfer in
// progress: a loaded chip sits on an idle bus.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <unistd.h>

#include "pcf8563_model.hpp"
#include "registers.hpp"
#include "wide_int.hpp"

namespace pcf8563sim {

namespace {

constexpr const char* kMagic = "pcf8563-state";
constexpr int kVersion = 1;
constexpr std::size_t kMaxFileSize = 4096;
const std::string kKeys[] = {"registers", "timer-count", "timer-phase", "divider",    "pending-tick",
                             "int-pulse-left", "pointer", "subcycle",   "realtime-ns"};
constexpr std::int64_t kNsPerSecondBig = 1'000'000'000;

std::uint32_t fnv1a(const std::string& text) {
    std::uint32_t h = 0x811C9DC5u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x01000193u;
    }
    return h;
}

std::int64_t wall_clock_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSecondBig + ts.tv_nsec;
}

[[noreturn]] void fail(const std::string& path, const std::string& what) {
    throw StateFileError("chip state file '" + path + "': " + what);
}

// One integer field in [lo, hi], parsed strictly.
std::int64_t parse_int(const std::string& path, const std::map<std::string, std::string>& fields,
                       const std::string& key, std::int64_t lo, std::int64_t hi) {
    const auto it = fields.find(key);
    if (it == fields.end()) fail(path, "missing '" + key + "'");
    const std::string& text = it->second;
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used, 10);
    } catch (const std::exception&) {
        fail(path, "'" + key + "' is not a number: '" + text + "'");
    }
    if (used != text.size()) fail(path, "'" + key + "' is not a number: '" + text + "'");
    if (value < lo || value > hi)
        fail(path, "'" + key + "' out of range (" + std::to_string(lo) + ".." + std::to_string(hi) +
                       "): " + text);
    return value;
}

}  // namespace

void Chip::save(const std::string& path) { save(path, wall_clock_ns()); }

void Chip::save(const std::string& path, std::int64_t realtime_ns) {
    const std::int64_t now = clock_.now_ns();
    advance_to(now);
    // How far into the current cycle the clock stands.
    const Int128 t = (static_cast<Int128>(now) - ref_ns_) * 32768 + ref_frac_;
    Int128 frac = t - static_cast<Int128>(cycles_) * kNsPerSecondBig;
    frac = std::max<Int128>(0, std::min<Int128>(frac, kNsPerSecondBig - 1));

    std::ostringstream body;
    body << kMagic << ' ' << kVersion << '\n' << "registers";
    char hex[4];
    for (std::uint8_t r : regs_) {
        std::snprintf(hex, sizeof hex, "%02x", r);
        body << ' ' << hex;
    }
    body << '\n'
         << "timer-count " << unsigned{timer_count_} << '\n'
         << "timer-phase " << timer_phase_ << '\n'
         << "divider " << divider_ << '\n'
         << "pending-tick " << (pending_tick_ ? 1 : 0) << '\n'
         << "int-pulse-left " << std::max<std::int64_t>(0, pulse_end_ - cycles_) << '\n'
         << "pointer " << unsigned{pointer_} << '\n'
         << "subcycle " << static_cast<std::int64_t>(frac) << '\n'
         << "realtime-ns " << realtime_ns << '\n';
    std::string text = body.str();
    char sum[16];
    std::snprintf(sum, sizeof sum, "%08x", static_cast<unsigned>(fnv1a(text)));
    text += std::string("checksum ") + sum + '\n';

    // Write beside the target and rename, so a reader never sees half a file.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) fail(path, std::string("cannot create '") + tmp + "': " + std::strerror(errno));
        out << text;
        out.flush();
        if (!out) {
            std::remove(tmp.c_str());
            fail(path, "write failed");
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        std::remove(tmp.c_str());
        fail(path, std::string("cannot replace the file: ") + std::strerror(err));
    }
}

void Chip::load(const std::string& path, bool run_on_battery) { load(path, run_on_battery, wall_clock_ns()); }

void Chip::load(const std::string& path, bool run_on_battery, std::int64_t realtime_now_ns) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, std::string("cannot open: ") + std::strerror(errno));
    std::string text;
    {
        char buf[kMaxFileSize + 1];
        in.read(buf, sizeof buf);
        if (in.bad()) fail(path, std::string("cannot read: ") + std::strerror(errno));
        text.assign(buf, static_cast<std::size_t>(in.gcount()));
    }
    if (text.size() > kMaxFileSize) fail(path, "too large to be a chip state file");
    if (text.empty()) fail(path, "empty");

    // Lines; the last one must be the checksum over everything before it.
    const std::string magic_line = std::string(kMagic) + ' ';
    if (text.compare(0, magic_line.size(), magic_line) != 0) fail(path, "not a chip state file (no header line)");
    if (text.back() != '\n') fail(path, "truncated (no end of line after the last entry)");
    const std::size_t last_start = text.rfind('\n', text.size() - 2);
    const std::string body = last_start == std::string::npos ? std::string() : text.substr(0, last_start + 1);
    const std::string last = text.substr(body.size(), text.size() - body.size() - 1);
    if (last.rfind("checksum ", 0) != 0) fail(path, "truncated (no checksum line at the end)");
    char sum[16];
    std::snprintf(sum, sizeof sum, "%08x", static_cast<unsigned>(fnv1a(body)));
    if (last.substr(9) != sum) fail(path, "checksum mismatch: the file is corrupt");

    std::map<std::string, std::string> fields;
    std::istringstream lines(body);
    std::string line;
    std::getline(lines, line);
    if (line != magic_line + std::to_string(kVersion)) fail(path, "unsupported version: '" + line + "'");
    while (std::getline(lines, line)) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) fail(path, "malformed line: '" + line + "'");
        const std::string key = line.substr(0, space);
        if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys))
            fail(path, "unknown entry '" + key + "'");
        if (!fields.emplace(key, line.substr(space + 1)).second) fail(path, "duplicate '" + key + "'");
    }

    std::array<std::uint8_t, kRegisterCount> regs{};
    {
        const auto it = fields.find("registers");
        if (it == fields.end()) fail(path, "missing 'registers'");
        std::istringstream values(it->second);
        std::string byte;
        int count = 0;
        while (values >> byte) {
            if (count == kRegisterCount) fail(path, "more than 16 registers");
            if (byte.size() != 2 || !std::isxdigit(static_cast<unsigned char>(byte[0])) ||
                !std::isxdigit(static_cast<unsigned char>(byte[1])))
                fail(path, "register " + std::to_string(count) + " is not a hex byte: '" + byte + "'");
            regs[count] = static_cast<std::uint8_t>(std::stoi(byte, nullptr, 16) & reg::kImplemented[count]);
            ++count;
        }
        if (count != kRegisterCount) fail(path, "only " + std::to_string(count) + " of 16 registers");
    }
    const auto timer_count = parse_int(path, fields, "timer-count", 0, 255);
    const auto timer_phase = parse_int(path, fields, "timer-phase", 0, 60 * 32768 - 1);
    const auto divider = parse_int(path, fields, "divider", 0, 32767);
    const auto pending = parse_int(path, fields, "pending-tick", 0, 1);
    const auto pulse_left = parse_int(path, fields, "int-pulse-left", 0, 512);
    const auto pointer = parse_int(path, fields, "pointer", 0, 15);
    const auto subcycle = parse_int(path, fields, "subcycle", 0, kNsPerSecondBig - 1);
    const auto saved_at = parse_int(path, fields, "realtime-ns", 0, std::numeric_limits<std::int64_t>::max());

    {
        // The phase must lie inside one period of the timer source the file selects.
        constexpr std::int64_t periods[] = {8, 512, 32768, 60 * 32768};
        if (timer_phase >= periods[regs[reg::kTimerControl] & reg::kFreqSelect])
            fail(path, "'timer-phase' out of range for the timer source: " + std::to_string(timer_phase));
        // The live count runs n .. 1; a larger one would count a period the chip never has.
        if (timer_count > regs[reg::kTimer])
            fail(path, "'timer-count' above the timer value n = " + std::to_string(regs[reg::kTimer]) + ": " +
                           std::to_string(timer_count));
    }

    // Everything checked: replace the chip. Battery time runs as 32.768 kHz
    // cycles from the saved sub-cycle phase on.
    const std::int64_t away = run_on_battery ? std::max<std::int64_t>(0, realtime_now_ns - saved_at) : 0;
    regs_ = regs;
    timer_count_ = static_cast<std::uint8_t>(timer_count);
    divider_ = static_cast<std::int32_t>(divider);
    pointer_ = static_cast<std::uint8_t>(pointer);
    frozen_ = false;
    bus_ = Bus::Idle;
    cycles_ = 0;
    ref_frac_ = subcycle;
    ref_ns_ = clock_.now_ns() - away;
    last_now_ns_ = INT64_MIN;
    timer_phase_ = timer_phase;
    pulse_end_ = pulse_left;
    pending_tick_ = false;
    if (pending) apply_ticks(1);
    advance();
}

}  // namespace pcf8563sim
