#include "scenario_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <utility>

namespace veskel::scenario {

namespace {

constexpr std::size_t kMostFileBytes = 1 << 20;

struct StepKindName {
    const char* name;
    Step::Kind kind;
};
constexpr std::array<StepKindName, 8> kStepKinds{{
    {"wait-serial", Step::Kind::WaitSerial},
    {"expect-serial-not", Step::Kind::ExpectSerialNot},
    {"wait-i2c", Step::Kind::WaitI2c},
    {"wait-pin", Step::Kind::WaitPin},
    {"expect-pin", Step::Kind::ExpectPin},
    {"delay", Step::Kind::Delay},
    {"inject", Step::Kind::Inject},
    {"set-chip-time", Step::Kind::SetChipTime},
}};

struct FaultName {
    const char* name;
    Fault fault;
};
constexpr std::array<FaultName, 6> kFaults{{
    {"chip-absent", Fault::ChipAbsent},
    {"chip-present", Fault::ChipPresent},
    {"sda-stuck-low", Fault::SdaStuckLow},
    {"scl-stuck-low", Fault::SclStuckLow},
    {"bus-release", Fault::BusRelease},
    {"chip-power-cycle", Fault::ChipPowerCycle},
}};

// Errors carry the line of the node they are about.
class Reader {
public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    [[noreturn]] void fail(const YAML::Node& at, const std::string& what) const { fail_line(line_of(at), what); }
    [[noreturn]] void fail_line(int line, const std::string& what) const {
        throw ScenarioError(file_ + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + what);
    }
    static int line_of(const YAML::Node& n) { return n.Mark().line + 1; }

    std::string scalar(const YAML::Node& n, const std::string& what) const {
        if (!n.IsScalar()) fail(n, what + ": expected a single value");
        return n.Scalar();
    }
    std::int64_t duration(const YAML::Node& n, const std::string& what) const {
        const std::string text = scalar(n, what);
        try {
            return parse_duration(text);
        } catch (const std::invalid_argument& e) {
            fail(n, what + ": " + e.what());
        }
    }
    std::regex regex(const YAML::Node& n, const std::string& what) const {
        const std::string text = scalar(n, what);
        try {
            return std::regex(text, std::regex::ECMAScript);
        } catch (const std::regex_error& e) {
            fail(n, what + ": the regex \"" + text + "\" does not compile: " + e.what());
        }
    }
    // The keys of a mapping, each at most once and all of them known.
    void keys(const YAML::Node& map, std::initializer_list<const char*> known, const std::string& what) const {
        std::set<std::string> seen;
        for (auto it = map.begin(); it != map.end(); ++it) {
            const std::string key = scalar(it->first, what);
            bool ok = false;
            for (const char* k : known) ok = ok || key == k;
            if (!ok) {
                std::string list;
                for (const char* k : known) list += std::string(list.empty() ? "" : ", ") + k;
                fail(it->first, what + ": unknown key \"" + key + "\" (known: " + list + ")");
            }
            if (!seen.insert(key).second) fail(it->first, what + ": \"" + key + "\" given twice");
        }
    }
    YAML::Node required(const YAML::Node& map, const char* key, const std::string& what) const {
        const YAML::Node n = map[key];
        if (!n) fail(map, what + ": \"" + key + "\" missing");
        return n;
    }

private:
    std::string file_;
};

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

int level_value(const Reader& r, const YAML::Node& n, const std::string& what) {
    const std::string v = r.scalar(n, what);
    if (v == "0" || v == "low") return 0;
    if (v == "1" || v == "high") return 1;
    r.fail(n, what + ": value \"" + v + "\" is not 0 or 1");
}

std::string pin_name(const Reader& r, const YAML::Node& n, const PinNames& pins, const std::string& what) {
    const std::string name = r.scalar(n, what);
    const auto known = pins(name);
    if (!known) r.fail(n, what + ": unknown pin \"" + name + "\"");
    return *known;
}

// Console text is matched a line at a time: a line break in it never matches.
void check_text(const Reader& r, const YAML::Node& n, const std::string& text, const std::string& what) {
    if (text.empty()) r.fail(n, what + ": empty text");
    if (text.find('\n') != std::string::npos)
        r.fail(n, what + ": a line break in the text (lines are matched one by one)");
}

// wait-serial, expect-serial-not: the text (a plain string or `text:`) or `regex:`.
void serial_match(const Reader& r, const YAML::Node& n, Step& s, const std::string& what) {
    if (n.IsScalar()) {
        s.text = n.Scalar();
        check_text(r, n, s.text, what);
        s.argument = quoted(s.text);
        return;
    }
    const bool has_text = static_cast<bool>(n["text"]), has_regex = static_cast<bool>(n["regex"]);
    if (has_text == has_regex) r.fail(n, what + ": give either \"text\" or \"regex\"");
    if (has_text) {
        s.text = r.scalar(n["text"], what);
        check_text(r, n["text"], s.text, what);
        s.argument = quoted(s.text);
    } else {
        s.regex = r.regex(n["regex"], what);
        s.argument = "/" + n["regex"].Scalar() + "/";
    }
}

Step read_step(const Reader& r, const YAML::Node& item, const PinNames& pins) {
    if (!item.IsMap() || item.size() != 1)
        r.fail(item,
               "a step is one key (wait-serial, expect-serial-not, wait-i2c, wait-pin, expect-pin, delay, "
               "inject, set-chip-time) with its argument");
    const YAML::Node key = item.begin()->first;
    const YAML::Node arg = item.begin()->second;
    const std::string kind = r.scalar(key, "step");
    Step s;
    s.line = Reader::line_of(key);
    bool found = false;
    for (const auto& k : kStepKinds)
        if (kind == k.name) {
            s.kind = k.kind;
            found = true;
        }
    if (!found) r.fail(key, "unknown step \"" + kind + "\"");
    const std::string what = kind;
    auto own_timeout = [&] {
        if (arg.IsMap() && arg["timeout"]) s.timeout_ns = r.duration(arg["timeout"], what + " timeout");
    };

    switch (s.kind) {
    case Step::Kind::WaitSerial:
        if (arg.IsMap()) r.keys(arg, {"text", "regex", "timeout"}, what);
        serial_match(r, arg, s, what);
        own_timeout();
        break;
    case Step::Kind::ExpectSerialNot:
        if (!arg.IsMap()) r.fail(arg, what + ": expected { text: ..., for: DURATION }");
        r.keys(arg, {"text", "regex", "for"}, what);
        serial_match(r, arg, s, what);
        s.duration_ns = r.duration(r.required(arg, "for", what), what + " for");
        break;
    case Step::Kind::WaitI2c:
        if (arg.IsMap()) {
            r.keys(arg, {"regex", "timeout"}, what);
            s.regex = r.regex(r.required(arg, "regex", what), what);
            s.argument = "/" + arg["regex"].Scalar() + "/";
        } else {
            s.regex = r.regex(arg, what);
            s.argument = "/" + arg.Scalar() + "/";
        }
        own_timeout();
        break;
    case Step::Kind::WaitPin:
    case Step::Kind::ExpectPin: {
        if (!arg.IsMap()) r.fail(arg, what + ": expected { pin: NAME, value: 0 or 1 }");
        if (s.kind == Step::Kind::WaitPin)
            r.keys(arg, {"pin", "value", "timeout"}, what);
        else
            r.keys(arg, {"pin", "value"}, what);
        s.pin = pin_name(r, r.required(arg, "pin", what), pins, what);
        s.value = level_value(r, r.required(arg, "value", what), what);
        s.argument = arg["pin"].Scalar() + "=" + std::to_string(s.value);
        own_timeout();
        break;
    }
    case Step::Kind::Delay:
        s.duration_ns = r.duration(arg, what);
        s.argument = arg.Scalar();
        break;
    case Step::Kind::Inject: {
        const std::string name = r.scalar(arg, what);
        bool known = false;
        for (const auto& f : kFaults)
            if (name == f.name) {
                s.fault = f.fault;
                known = true;
            }
        if (!known)
            r.fail(arg, what + ": unknown fault \"" + name +
                            "\" (chip-absent, chip-present, sda-stuck-low, scl-stuck-low, bus-release, "
                            "chip-power-cycle)");
        s.argument = name;
        break;
    }
    case Step::Kind::SetChipTime: {
        const std::string text = r.scalar(arg, what);
        try {
            s.time = parse_chip_time(text);
        } catch (const std::invalid_argument& e) {
            r.fail(arg, what + ": " + e.what());
        }
        s.argument = quoted(text);
        break;
    }
    }
    return s;
}

}  // namespace

Scenario parse_scenario(const std::string& text, const std::string& file, const PinNames& pins) {
    const Reader r(file);
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::ParserException& e) {
        r.fail_line(e.mark.line + 1, "not YAML: " + e.msg);
    }
    if (!root.IsMap()) r.fail(root, "expected a mapping with name, version, timeout and steps");
    r.keys(root, {"name", "version", "author", "description", "timeout", "steps"}, "scenario");
    Scenario sc;
    sc.file = file;
    sc.name = root["name"] ? r.scalar(root["name"], "name") : file;
    if (root["version"]) {
        const std::string v = r.scalar(root["version"], "version");
        if (v != "1") r.fail(root["version"], "version " + v + " is not known (1 is)");
    }
    if (root["timeout"]) sc.budget_ns = r.duration(root["timeout"], "timeout");
    const YAML::Node steps = r.required(root, "steps", "scenario");
    if (!steps.IsSequence() || steps.size() == 0) r.fail(steps, "steps: expected a list of at least one step");
    for (const YAML::Node& item : steps) sc.steps.push_back(read_step(r, item, pins));
    return sc;
}

Scenario load_scenario(const std::string& path, const PinNames& pins) {
    const auto fail = [&](const std::string& why) { throw ScenarioError(path + ": " + why); };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail("not a regular file");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) fail(std::strerror(errno));
    std::string text;
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            fail(std::strerror(err));
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > kMostFileBytes) {
            ::close(fd);
            fail("larger than 1 MiB");
        }
    }
    ::close(fd);
    return parse_scenario(text, path, pins);
}

std::int64_t parse_duration(std::string_view text) {
    const std::string shown(text);
    const auto bad = [&](const char* why) { throw std::invalid_argument("bad duration \"" + shown + "\": " + why); };
    std::size_t i = 0;
    std::int64_t whole = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        digits = true;
        if (whole > 1'000'000'000'000) bad("too long");
        whole = whole * 10 + (text[i] - '0');
    }
    std::int64_t frac = 0, frac_scale = 1;
    if (i < text.size() && text[i] == '.') {
        ++i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            digits = true;
            if (frac_scale >= 1'000'000'000) bad("more than nine decimals");
            frac = frac * 10 + (text[i] - '0');
            frac_scale *= 10;
        }
    }
    if (!digits) bad("expected a number and a unit (ns, us, ms, s, min), such as 500ms");
    const std::string_view unit = text.substr(i);
    std::int64_t scale = 0;
    if (unit == "ns")
        scale = 1;
    else if (unit == "us")
        scale = 1'000;
    else if (unit == "ms")
        scale = 1'000'000;
    else if (unit == "s")
        scale = 1'000'000'000;
    else if (unit == "min")
        scale = 60'000'000'000;
    else
        bad(unit.empty() ? "no unit (ns, us, ms, s, min)" : "unknown unit (ns, us, ms, s, min)");
    if (whole > kNever / scale / 2) bad("too long");
    if (frac * scale % frac_scale != 0) bad("finer than a nanosecond");
    return whole * scale + frac * scale / frac_scale;
}

int weekday(int year, int month, int day) {
    // Sakamoto's method.
    static constexpr int kOffset[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (month < 3) year -= 1;
    return (year + year / 4 - year / 100 + year / 400 + kOffset[month - 1] + day) % 7;
}

ChipTime parse_chip_time(std::string_view text) {
    const std::string shown(text);
    const auto bad = [&](const std::string& why) { throw std::invalid_argument("bad time \"" + shown + "\": " + why); };
    // YYYY-MM-DD HH:MM:SS
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':')
        bad("expected YYYY-MM-DD HH:MM:SS");
    auto number = [&](std::size_t at, std::size_t len) {
        int v = 0;
        const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + len, v);
        if (ec != std::errc() || end != text.data() + at + len) bad("expected YYYY-MM-DD HH:MM:SS");
        return v;
    };
    ChipTime t{number(0, 4), number(5, 2), number(8, 2), number(11, 2), number(14, 2), number(17, 2)};
    if (t.year < 1900 || t.year > 2199) bad("the chip keeps years 1900 to 2199 (two digits and the century bit)");
    if (t.month < 1 || t.month > 12) bad("no month " + std::to_string(t.month));
    // The chip's leap years: every year whose two digits divide by 4 (2100 too).
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int days = kDays[t.month - 1] + (t.month == 2 && t.year % 4 == 0 ? 1 : 0);
    if (t.day < 1 || t.day > days) bad("the chip has no day " + std::to_string(t.day) + " in that month");
    if (t.hour > 23 || t.minute > 59 || t.second > 59) bad("no such time of day");
    return t;
}

const char* kind_name(Step::Kind kind) {
    for (const auto& k : kStepKinds)
        if (k.kind == kind) return k.name;
    return "?";
}

const char* fault_name(Fault fault) {
    for (const auto& f : kFaults)
        if (f.fault == fault) return f.name;
    return "?";
}

}  // namespace veskel::scenario
