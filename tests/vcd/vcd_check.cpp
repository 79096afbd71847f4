#include "vcd_check.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "test_process.hpp"

namespace vcdcheck {

namespace {

std::string run_sigrok(std::vector<std::string> args) {
    if (std::string(VESKEL_SIGROK_CLI).empty()) {
        ADD_FAILURE() << "sigrok-cli was not found when the build was configured (scripts/install-deps)";
        return {};
    }
    args.insert(args.begin(), VESKEL_SIGROK_CLI);
    testsupport::Program program{args, testsupport::environment_without("VESKEL_")};
    testsupport::Child child = testsupport::spawn_program(std::move(program));
    const testsupport::Ending end = child.finish(std::chrono::minutes(5));
    EXPECT_TRUE(end.exited && end.status == 0) << "sigrok-cli failed: " << child.err();
    EXPECT_EQ(child.err(), "") << "sigrok-cli complained";
    return child.out();
}

}  // namespace

Vcd read_vcd(const std::string& path) {
    Vcd vcd;
    std::ifstream in(path);
    if (!in) {
        ADD_FAILURE() << "no capture at " << path;
        return vcd;
    }
    std::map<std::string, std::string> by_id;
    std::string word;
    bool body = false;
    std::int64_t t = -1;
    const auto skip_to_end = [&](std::string* text) {
        for (std::string w; in >> w && w != "$end";)
            if (text) *text += (text->empty() ? "" : " ") + w;
    };
    while (in >> word) {
        if (!body) {
            if (word == "$timescale") {
                skip_to_end(&vcd.timescale);
            } else if (word == "$scope") {
                std::string kind;
                in >> kind >> vcd.scope;
                skip_to_end(nullptr);
            } else if (word == "$var") {
                std::string type, size, id, name;
                in >> type >> size >> id >> name;
                skip_to_end(nullptr);
                EXPECT_EQ(type, "wire");
                EXPECT_EQ(size, "1");
                by_id[id] = name;
                vcd.names.push_back(name);
            } else if (word == "$enddefinitions") {
                skip_to_end(nullptr);
                body = true;
            } else if (word[0] == '$') {
                skip_to_end(nullptr);
            }
            continue;
        }
        if (word == "$dumpvars" || word == "$end") continue;
        if (word[0] == '$') {
            ADD_FAILURE() << "'" << word << "' among the value changes (sigrok stops reading there)";
            skip_to_end(nullptr);
            continue;
        }
        if (word[0] == '#') {
            const std::int64_t next = std::stoll(word.substr(1));
            EXPECT_GT(next, t) << "timestamps out of order";
            t = next;
            vcd.end_ns = t;
            continue;
        }
        const auto it = by_id.find(word.substr(1));
        if (it == by_id.end() || std::string("01xz").find(word[0]) == std::string::npos) {
            ADD_FAILURE() << "bad value change '" << word << "' at #" << t;
            continue;
        }
        auto& changes = vcd.wires[it->second];
        if (!changes.empty() && changes.back().level == word[0])
            ADD_FAILURE() << it->second << " set to its own level at #" << t;
        changes.push_back({t, word[0]});
    }
    EXPECT_TRUE(body) << "no $enddefinitions";
    return vcd;
}

std::vector<std::int64_t> edges_to(const Vcd& vcd, const std::string& wire, char level) {
    std::vector<std::int64_t> out;
    const auto it = vcd.wires.find(wire);
    if (it == vcd.wires.end()) return out;
    for (std::size_t i = 1; i < it->second.size(); ++i)
        if (it->second[i].level == level) out.push_back(it->second[i].t);
    return out;
}

std::vector<std::int64_t> rises_from_low_after(const Vcd& vcd, const std::string& wire, std::int64_t after_ns) {
    const auto& changes = vcd.wires.at(wire);
    std::vector<std::int64_t> rises;
    for (std::size_t i = 1; i < changes.size(); ++i)
        if (changes[i].level == '1' && changes[i - 1].level == '0' && changes[i].t > after_ns)
            rises.push_back(changes[i].t);
    return rises;
}

char level_at(const Vcd& vcd, const std::string& wire, std::int64_t t) {
    char level = '?';
    const auto it = vcd.wires.find(wire);
    if (it == vcd.wires.end()) return level;
    for (const Change& c : it->second) {
        if (c.t > t) break;
        level = c.level;
    }
    return level;
}

std::vector<Decoded> sigrok_i2c(const std::string& vcd_path, bool open_at_end) {
    const std::string out = run_sigrok({"-I", "vcd:downsample=100", "-i", vcd_path, "-P", "i2c:scl=SCL:sda=SDA", "-A",
                                        "i2c=start:repeat-start:stop:ack:nack:address-read:address-write:data-read:"
                                        "data-write",
                                        "--protocol-decoder-samplenum"});
    static const std::regex line(R"((\d+)-(\d+) i2c-1: (.*))");
    static const std::regex address(R"(Address (read|write): ([0-9A-Fa-f]{2}))");
    static const std::regex data(R"(Data (read|write): ([0-9A-Fa-f]{2}))");
    std::vector<Decoded> transfers;
    std::istringstream lines(out);
    bool open = false;
    Decoded current{};
    const auto append = [&](const std::string& item) { current.text += (current.text.empty() ? "" : " ") + item; };
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) {
            ADD_FAILURE() << "unexpected decoder output: " << text;
            continue;
        }
        const std::int64_t at = std::stoll(m[1]) * 100;
        const std::string what = m[3];
        std::smatch f;
        char item[4];
        if (what == "Start") {
            EXPECT_FALSE(open) << "START inside a transfer at " << at;
            current = Decoded{at, 0, ""};
            open = true;
        } else if (what == "Start repeat") {
            append("Sr");
        } else if (what == "Stop") {
            current.stop_ns = at;
            transfers.push_back(current);
            open = false;
        } else if (what == "ACK" || what == "NACK") {
            current.text += what == "ACK" ? '+' : '-';
        } else if (std::regex_match(what, f, address)) {
            const unsigned byte = std::stoul(f[2], nullptr, 16) << 1 | (f[1] == "read" ? 1 : 0);
            std::snprintf(item, sizeof item, "%02X", byte);
            append(item);
        } else if (std::regex_match(what, f, data)) {
            std::snprintf(item, sizeof item, "%02X", static_cast<unsigned>(std::stoul(f[2], nullptr, 16)));
            append(item);
        } else if (what != "Write" && what != "Read") {  // the R/W bit of an address
            ADD_FAILURE() << "unexpected decoder output: " << text;
        }
    }
    EXPECT_TRUE(!open || open_at_end) << "the capture ends inside a transfer";
    return transfers;
}

std::string sigrok_uart(const std::string& vcd_path, const std::string& channel) {
    return run_sigrok({"-I", "vcd:downsample=100", "-i", vcd_path, "-P",
                       "uart:baudrate=115200:data_bits=8:parity=none:stop_bits=1.0:rx=" + channel, "-B", "uart=rx"});
}

std::vector<TraceLine> trace_lines(const std::string& trace_text, const std::string& kind) {
    std::vector<TraceLine> out;
    std::istringstream lines(trace_text);
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find(' ');
        if (first == std::string::npos) continue;
        const auto second = line.find(' ', first + 1);
        const std::string k =
            line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        if (k != kind) continue;
        const std::string ms = line.substr(0, first);
        const auto dot = ms.find('.');
        std::string fraction = dot == std::string::npos ? "" : ms.substr(dot + 1);
        fraction.resize(6, '0');
        const std::int64_t t = std::stoll(ms.substr(0, dot)) * 1'000'000 + std::stoll(fraction);
        out.push_back({t, second == std::string::npos ? "" : line.substr(second + 1)});
    }
    return out;
}

}  // namespace vcdcheck
