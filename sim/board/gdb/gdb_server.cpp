#include "gdb/gdb_server.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace gdb {

namespace {

constexpr const char* kErrorArgs = "E01";    // malformed request
constexpr const char* kErrorMemory = "E0e";  // address not readable/writable
constexpr const char* kErrorFull = "E1c";    // no room for another breakpoint/watchpoint
// GDB shows the text after "E." where it reports an error reply.
constexpr const char* kErrorFlashWrite = "E.flash is programmed with load (vFlashErase, vFlashWrite), not written";

struct RegisterInfo {
    const char* name;
    const char* type;
};
// Every register is 32 bits wide: the order here is the protocol's numbering.
constexpr RegisterInfo kRegisters[kRegCount] = {
    {"r0", "uint32"},      {"r1", "uint32"},        {"r2", "uint32"},      {"r3", "uint32"},    {"r4", "uint32"},
    {"r5", "uint32"},      {"r6", "uint32"},        {"r7", "uint32"},      {"r8", "uint32"},    {"r9", "uint32"},
    {"r10", "uint32"},     {"r11", "uint32"},       {"r12", "uint32"},     {"sp", "data_ptr"},  {"lr", "uint32"},
    {"pc", "code_ptr"},    {"xpsr", "uint32"},      {"msp", "data_ptr"},   {"psp", "data_ptr"}, {"primask", "uint32"},
    {"basepri", "uint32"}, {"faultmask", "uint32"}, {"control", "uint32"},
};

std::string word_hex(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    return to_hex(b, 4);  // target byte order: little-endian
}

std::optional<std::uint32_t> word_from_hex(std::string_view hex) {
    if (hex.size() != 8) return std::nullopt;
    const auto bytes = from_hex(hex);
    if (!bytes) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>((*bytes)[static_cast<std::size_t>(i)]);
    return v;
}

std::string hex_u32(std::uint32_t v) {
    char text[12];
    std::snprintf(text, sizeof text, "%x", v);
    return text;
}

// "a,b" with two hex numbers; the rest after `stop` (if any) goes to `rest`.
bool parse_pair(std::string_view args, std::uint32_t& a, std::uint32_t& b, char stop = '\0',
                std::string_view* rest = nullptr) {
    std::string_view second = args;
    if (stop != '\0') {
        const auto at = args.find(stop);
        if (at == std::string_view::npos) return false;
        if (rest) *rest = args.substr(at + 1);
        second = args.substr(0, at);
    }
    const auto comma = second.find(',');
    if (comma == std::string_view::npos) return false;
    const auto x = parse_hex_u32(second.substr(0, comma)), y = parse_hex_u32(second.substr(comma + 1));
    if (!x || !y) return false;
    a = *x;
    b = *y;
    return true;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Address range [a, a + n) within the 32-bit space.
bool fits(std::uint32_t a, std::uint64_t n) { return std::uint64_t{a} + n <= (std::uint64_t{1} << 32); }

// A slice of an XML document as qXfer returns it: 'm' more follows, 'l' last.
std::string xfer_slice(const std::string& doc, std::uint32_t offset, std::uint32_t length) {
    if (offset > doc.size()) return kErrorArgs;
    const std::size_t room = std::min<std::size_t>(length, (kMaxPacket - 1) / 2);  // every byte may need an escape
    const std::string part = doc.substr(offset, room);
    // Built by appending: GCC 12 at -O3 reports a false -Wrestrict overlap for "m" + string.
    std::string reply(1, offset + part.size() < doc.size() ? 'm' : 'l');
    return reply.append(escape_binary(part));
}

}  // namespace

std::string target_xml() {
    std::string xml =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
        "<architecture>arm</architecture>\n<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    for (int r = 0; r < kRegCount; ++r) {
        if (r == Msp) xml += "</feature>\n<feature name=\"org.gnu.gdb.arm.m-system\">\n";
        xml += std::string("<reg name=\"") + kRegisters[r].name + "\" bitsize=\"32\" type=\"" + kRegisters[r].type +
               "\"/>\n";
    }
    xml += "</feature>\n</target>\n";
    return xml;
}

void Server::receive(const std::uint8_t* bytes, std::size_t n) {
    std::vector<PacketReader::Event> events;
    reader_.feed(bytes, n, events);
    for (auto& e : events) {
        if (end_ != End::None) return;
        switch (e.kind) {
        case PacketReader::Kind::Packet:
            ++counters_.packets;
            if (ack_mode_) output_ += '+';
            handle(e.payload);
            break;
        case PacketReader::Kind::BadChecksum:
            ++counters_.bad_checksums;
            if (ack_mode_) output_ += '-';
            break;
        case PacketReader::Kind::Oversized: end_ = End::Drop; break;
        case PacketReader::Kind::Interrupt:
            if (running_) {
                target_.halt();
                stopped(StopEvent{StopEvent::Why::Interrupt});
            }
            break;
        case PacketReader::Kind::Nack:
            if (ack_mode_ && !last_sent_.empty()) output_ += last_sent_;
            break;
        case PacketReader::Kind::Ack: break;
        }
    }
}

std::string Server::take_output() {
    std::string out;
    out.swap(output_);
    return out;
}

void Server::send(std::string_view body, bool rle) {
    last_sent_ = frame(rle ? run_length_encode(body) : std::string(body));
    output_ += last_sent_;
}

void Server::stopped(const StopEvent& event) {
    last_stop_ = event;
    if (free_running_ && !running_) {  // GDB takes the target for halted: it waits for no reply
        free_running_ = false;
        return;
    }
    running_ = false;
    free_running_ = false;
    send(stop_reply(event));
}

void Server::exited(int signal, int status) {
    running_ = false;
    char body[8];
    std::snprintf(body, sizeof body, signal == 0 ? "W%02x" : "X%02x", (signal == 0 ? status : signal) & 0xFF);
    send(std::string(body) + (multiprocess_ ? ";process:1" : ""));
}

std::string Server::stop_reply(const StopEvent& e) const {
    int signal = 5;  // SIGTRAP
    std::string extra;
    switch (e.why) {
    case StopEvent::Why::Interrupt: signal = 2; break;  // SIGINT
    case StopEvent::Why::Fault: signal = 11; break;     // SIGSEGV: the core locked up
    case StopEvent::Why::Watch: {
        static const char* names[] = {"watch", "rwatch", "awatch"};
        extra = std::string(names[static_cast<int>(e.watch_kind)]) + ":" + hex_u32(e.watch_address) + ";";
        break;
    }
    case StopEvent::Why::Breakpoint: {
        const std::uint32_t pc = target_.read_register(Pc);
        const auto it = std::find_if(breakpoints_.begin(), breakpoints_.end(),
                                     [&](const Breakpoint& b) { return b.address == pc; });
        const bool hardware = it != breakpoints_.end() && it->hardware;
        if (hardware && report_hwbreak_) extra = "hwbreak:;";
        if (!hardware && report_swbreak_) extra = "swbreak:;";
        break;
    }
    case StopEvent::Why::Step:
    case StopEvent::Why::Trap: break;
    }
    if (e.history_begin) extra = "replaylog:begin;";
    char head[4];
    std::snprintf(head, sizeof head, "T%02x", signal);
    std::string reply = head + extra;
    // The registers GDB needs first come with the stop.
    for (int r : {Sp, Lr, Pc}) {
        char num[4];
        std::snprintf(num, sizeof num, "%02x", r);
        reply += std::string(num) + ":" + word_hex(target_.read_register(r)) + ";";
    }
    return reply + "thread:" + thread_id() + ";";
}

// One process with one thread. With multiprocess (GDB offers it, as to QEMU's
// stub) its id is p1.1: GDB's own recording (record full) needs the process
// its thread belongs to, which it cannot find for a bare thread id.
std::string Server::thread_id() const { return multiprocess_ ? "p1.1" : "1"; }

namespace {
// A thread id GDB may name the one thread by: 1, p1.1, p1.-1, -1, 0 (any), in hex with leading zeros.
bool names_the_thread(std::string_view id) {
    if (id.substr(0, 1) == "p") {
        const auto dot = id.find('.');
        const std::string_view pid = id.substr(1, dot == std::string_view::npos ? std::string_view::npos : dot - 1);
        if (pid != "-1" && parse_hex_u32(pid) != 1u) return false;
        if (dot == std::string_view::npos) return true;
        id = id.substr(dot + 1);
    }
    return id == "-1" || id == "0" || parse_hex_u32(id) == 1u;
}
}  // namespace

void Server::handle(std::string_view p) {
    if (p.empty()) {
        send("");
        return;
    }
    const std::string_view args = p.substr(1);
    switch (p[0]) {
    case '?': send(stop_reply(last_stop_)); return;
    case 'g': send(read_registers()); return;
    case 'G': send(write_registers(args)); return;
    case 'p': send(read_register(args)); return;
    case 'P': send(write_register(args)); return;
    case 'm': send(read_memory(args)); return;
    case 'M': send(write_memory(args, false)); return;
    case 'X': send(write_memory(args, true)); return;
    case 'Z': send(breakpoint(args, true)); return;
    case 'z': send(breakpoint(args, false)); return;
    case 'q':
    case 'Q': send(query(p), false); return;
    case 'v': {
        const std::optional<std::string> reply = v_packet(p);
        if (reply) send(*reply);
        return;
    }
    case 'H': send("OK"); return;  // one thread: every thread choice is it
    case 'T': send(args != "0" && args != "-1" && names_the_thread(args) ? "OK" : "E01"); return;
    case 'c':
    case 'C':
    case 's':
    case 'S': {
        // An optional resume address: c[addr], C sig[;addr].
        std::string_view at = args;
        if (p[0] == 'C' || p[0] == 'S') {
            const auto semi = args.find(';');
            at = semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1);
        }
        if (!at.empty()) {
            const auto a = parse_hex_u32(at);
            if (!a) {
                send(kErrorArgs);
                return;
            }
            target_.write_register(Pc, *a);
        }
        resume(p[0] == 's' || p[0] == 'S');
        return;
    }
    case 'b':  // bs, bc: backwards
        if ((args != "s" && args != "c") || !target_.can_reverse()) {
            send("");
            return;
        }
        running_ = true;
        target_.reverse(args == "s");
        return;
    case 'D':
        send("OK");
        end_ = End::Detach;
        return;
    case 'k': end_ = End::Kill; return;  // no reply to k
    default: send(""); return;           // not supported
    }
}

void Server::resume(bool step) {
    // GDB's ARM support takes watchpoints to trigger before the access: after a
    // watch stop it removes the watchpoint and steps the accessing instruction
    // itself. The target stops after the access (as the DWT does), so that
    // step has nothing left to do and ends where it is. A step with the
    // watchpoint still inserted (a stepi of the user's) runs as usual.
    if (step && last_stop_.why == StopEvent::Why::Watch) {
        const std::uint32_t a = last_stop_.watch_address;
        const bool still_set = std::any_of(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint& w) {
            return a >= w.address && a - w.address < w.length;
        });
        if (!still_set) {
            stopped(StopEvent{StopEvent::Why::Step});
            return;
        }
    }
    running_ = true;
    target_.resume(step);
}

std::string Server::read_registers() {
    std::string out;
    for (int r = 0; r < kRegCount; ++r) out += word_hex(target_.read_register(r));
    return out;
}

std::string Server::write_registers(std::string_view hex) {
    if (hex.size() != 8u * kRegCount) return kErrorArgs;
    std::uint32_t values[kRegCount];
    for (int r = 0; r < kRegCount; ++r) {
        const auto v = word_from_hex(hex.substr(8u * static_cast<unsigned>(r), 8));
        if (!v) return kErrorArgs;
        values[r] = *v;
    }
    for (int r = 0; r < kRegCount; ++r) target_.write_register(r, values[r]);
    return "OK";
}

std::string Server::read_register(std::string_view args) {
    const auto n = parse_hex_u32(args);
    if (!n || *n >= kRegCount) return kErrorArgs;
    return word_hex(target_.read_register(static_cast<int>(*n)));
}

std::string Server::write_register(std::string_view args) {
    const auto eq = args.find('=');
    if (eq == std::string_view::npos) return kErrorArgs;
    const auto n = parse_hex_u32(args.substr(0, eq));
    const auto v = word_from_hex(args.substr(eq + 1));
    if (!n || *n >= kRegCount || !v) return kErrorArgs;
    target_.write_register(static_cast<int>(*n), *v);
    return "OK";
}

std::string Server::read_memory(std::string_view args) {
    std::uint32_t address = 0, length = 0;
    if (!parse_pair(args, address, length) || length > kMaxMemoryRead || !fits(address, length)) return kErrorArgs;
    std::vector<std::uint8_t> bytes(length);
    const std::size_t got = target_.read_memory(address, bytes.data(), length);
    if (got == 0 && length > 0) return kErrorMemory;
    return to_hex(bytes.data(), std::min<std::size_t>(got, length));
}

std::string Server::write_memory(std::string_view args, bool binary) {
    std::uint32_t address = 0, length = 0;
    std::string_view data;
    if (!parse_pair(args, address, length, ':', &data) || !fits(address, length)) return kErrorArgs;
    const auto bytes = binary ? unescape_binary(data) : from_hex(data);
    if (!bytes || bytes->size() != length) return kErrorArgs;
    if (length == 0) return "OK";  // GDB probes X support with an empty write
    if (target_.write_memory(address, reinterpret_cast<const std::uint8_t*>(bytes->data()), length)) return "OK";
    return target_.in_flash(address, length) ? kErrorFlashWrite : kErrorMemory;
}

std::string Server::breakpoint(std::string_view args, bool insert) {
    if (args.size() < 2 || args[1] != ',') return kErrorArgs;
    const char type = args[0];
    std::uint32_t address = 0, kind = 0;
    // Conditions and commands after ';' (target-side evaluation) are not offered, so not parsed.
    std::string_view fields = args.substr(2);
    fields = fields.substr(0, fields.find(';'));
    if (!parse_pair(fields, address, kind)) return kErrorArgs;
    if (type == '0' || type == '1') {
        const bool hardware = type == '1';
        const auto same = [&](const Breakpoint& b) { return b.address == address && b.hardware == hardware; };
        const auto it = std::find_if(breakpoints_.begin(), breakpoints_.end(), same);
        if (insert && it == breakpoints_.end()) {
            if (breakpoints_.size() >= kMaxBreakpoints) return kErrorFull;
            breakpoints_.push_back({address, hardware});
        } else if (!insert && it != breakpoints_.end()) {
            breakpoints_.erase(it);
        }
        std::vector<std::uint32_t> addresses;
        for (const Breakpoint& b : breakpoints_) addresses.push_back(b.address);
        std::sort(addresses.begin(), addresses.end());
        addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
        target_.set_breakpoints(addresses);
        return "OK";
    }
    if (type < '2' || type > '4') return "";  // not supported
    if (kind == 0 || !fits(address, kind)) return kErrorArgs;
    const Watchpoint w{static_cast<WatchKind>(type - '2'), address, kind};
    const auto it = std::find(watchpoints_.begin(), watchpoints_.end(), w);
    if (insert && it == watchpoints_.end()) {
        if (watchpoints_.size() >= kMaxWatchpoints) return kErrorFull;
        watchpoints_.push_back(w);
    } else if (!insert && it != watchpoints_.end()) {
        watchpoints_.erase(it);
    }
    target_.set_watchpoints(watchpoints_);
    return "OK";
}

std::string Server::query(std::string_view p) {
    if (starts_with(p, "qSupported")) {
        report_swbreak_ = p.find("swbreak+") != std::string_view::npos;
        report_hwbreak_ = p.find("hwbreak+") != std::string_view::npos;
        multiprocess_ = p.find("multiprocess+") != std::string_view::npos;
        char reply[200];
        std::snprintf(reply, sizeof reply,
                      "PacketSize=%zx;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;swbreak+;"
                      "hwbreak+;vContSupported+%s%s",
                      kMaxPacket, multiprocess_ ? ";multiprocess+" : "",
                      target_.can_reverse() ? ";ReverseStep+;ReverseContinue+" : "");
        return reply;
    }
    if (p == "QStartNoAckMode") {
        // The OK still goes out with the ack protocol; GDB acks it, then both stop.
        ack_mode_ = false;
        return "OK";
    }
    if (starts_with(p, "qXfer:")) return transfer(p.substr(6));
    if (starts_with(p, "qRcmd,")) return monitor(p.substr(6));
    if (p == "qAttached" || starts_with(p, "qAttached:")) return "1";
    if (p == "qC") return "QC" + thread_id();
    if (p == "qfThreadInfo") return "m" + thread_id();
    if (p == "qsThreadInfo") return "l";
    if (starts_with(p, "qSymbol")) return "OK";
    return "";
}

std::string Server::transfer(std::string_view args) {
    // object:read:annex:offset,length
    std::string doc;
    std::string_view rest;
    if (starts_with(args, "features:read:target.xml:")) {
        doc = target_xml();
        rest = args.substr(25);
    } else if (starts_with(args, "memory-map:read::")) {
        doc = target_.memory_map_xml();
        rest = args.substr(17);
    } else if (starts_with(args, "features:read:") || starts_with(args, "memory-map:read:")) {
        return "E00";  // an annex we do not have
    } else {
        return "";
    }
    std::uint32_t offset = 0, length = 0;
    if (!parse_pair(rest, offset, length)) return kErrorArgs;
    return xfer_slice(doc, offset, length);
}

namespace {

// The monitor commands, as OpenOCD users type them: `monitor help` lists this table.
struct MonitorCommand {
    std::string_view name;
    const char* arguments;
    const char* help;
    std::string (Server::*run)(std::string_view arguments);
};

const MonitorCommand kMonitorCommands[] = {
    {"help", "", "this list", &Server::monitor_help},
    {"reset", "[halt|init|run]",
     "reset the board and the CPU (the RTC module keeps running); halted at the reset vector, or run",
     &Server::monitor_reset},
    {"halt", "", "halt a CPU that monitor resume or reset run let run", &Server::monitor_halt},
    {"resume", "", "let the CPU run while GDB waits (monitor halt stops it)", &Server::monitor_resume},
    {"reg", "[BLOCK]", "the modelled blocks, or every register of one with its fields (reg I2C1)",
     &Server::monitor_reg},
    {"chip", "", "the RTC chip's 16 registers decoded, read without a bus transfer", &Server::monitor_chip},
    {"stats", "", "emulated time, instructions, faults, protocol counters", &Server::monitor_stats},
    {"snapshot", "[save|load NAME]",
     "keep the whole board as NAME, put it back as NAME has it, or show the snapshots for going back in time",
     &Server::monitor_snapshot},
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string Server::monitor_help(std::string_view) {
    std::string text;
    for (const MonitorCommand& c : kMonitorCommands) {
        std::string left = std::string(c.name) + (*c.arguments ? " " : "") + c.arguments;
        left.resize(std::max<std::size_t>(left.size() + 2, 22), ' ');
        text += "monitor " + left + c.help + "\n";
    }
    return text;
}

std::string Server::monitor_reset(std::string_view args) {
    if (args != "" && args != "halt" && args != "init" && args != "run")
        return "monitor reset takes halt, init or run, not '" + std::string(args) + "'\n";
    target_.reset();
    last_stop_ = StopEvent{};
    if (args == "run") {
        free_running_ = true;
        target_.resume(false);
        return "board and CPU reset, running; the RTC module keeps its time\n";
    }
    return "board and CPU reset, halted at the reset vector; the RTC module keeps its time\n";
}

std::string Server::monitor_halt(std::string_view) {
    if (!free_running_) return "halted\n";
    free_running_ = false;
    target_.halt();
    last_stop_ = StopEvent{StopEvent::Why::Interrupt};
    return "halted\n";
}

std::string Server::monitor_resume(std::string_view) {
    if (!free_running_) {
        free_running_ = true;
        target_.resume(false);
    }
    return "running (monitor halt stops it)\n";
}

std::string Server::monitor_reg(std::string_view args) { return target_.describe_registers(args); }

std::string Server::monitor_chip(std::string_view) { return target_.describe_chip(); }

std::string Server::monitor_snapshot(std::string_view args) {
    const std::string command = args.empty() ? "snapshot" : "snapshot " + std::string(args);
    return target_.monitor_command(command).value_or(
        "snapshots need going back in time (--gdb without --no-reverse)\n");
}

std::string Server::monitor_stats(std::string_view) {
    std::string text = target_.stats();
    char line[96];
    std::snprintf(line, sizeof line, "gdb: %llu packets, %llu with a bad checksum\n",
                  static_cast<unsigned long long>(counters_.packets),
                  static_cast<unsigned long long>(counters_.bad_checksums));
    return text + line;
}

std::string Server::monitor(std::string_view hex) {
    const auto command = from_hex(hex);
    if (!command) return kErrorArgs;
    const std::string_view line = trim(*command);
    const std::string_view name = line.substr(0, line.find(' '));
    const std::string_view args = trim(line.substr(name.size()));
    std::string text;
    const auto it = std::find_if(std::begin(kMonitorCommands), std::end(kMonitorCommands),
                                 [&](const MonitorCommand& c) { return c.name == name; });
    if (name.empty())
        text = monitor_help({});
    else if (it == std::end(kMonitorCommands))
        text = "unknown monitor command '" + std::string(line) + "' (try monitor help)\n";
    else
        text = (this->*(it->run))(args);
    // Console output for GDB: O packets, then the final reply.
    for (std::size_t at = 0; at < text.size(); at += kMaxPacket / 2 - 1)
        send(std::string("O").append(to_hex(text.substr(at, kMaxPacket / 2 - 1))));
    return "OK";
}

std::optional<std::string> Server::v_packet(std::string_view p) {
    if (p == "vCont?") return "vCont;c;C;s;S";
    if (starts_with(p, "vCont;")) {
        // One thread: the first action decides (vCont;s:1;c steps thread 1).
        const std::string_view actions = p.substr(6);
        const char a = actions.empty() ? '\0' : actions[0];
        if (a != 'c' && a != 'C' && a != 's' && a != 'S') return kErrorArgs;
        resume(a == 's' || a == 'S');
        return std::nullopt;  // the stop reply comes when the target stops
    }
    if (starts_with(p, "vFlash")) return flash_packet(p);
    if (starts_with(p, "vKill")) {
        end_ = End::Kill;
        return "OK";
    }
    return std::string();  // vMustReplyEmpty and everything not supported
}

// vFlashErase:addr,length  vFlashWrite:addr:binary  vFlashDone
std::string Server::flash_packet(std::string_view p) {
    std::uint32_t address = 0, length = 0;
    if (starts_with(p, "vFlashErase:")) {
        if (!parse_pair(p.substr(12), address, length) || !fits(address, length)) return kErrorArgs;
        flashing_ = true;
        return target_.flash_erase(address, length) ? "OK" : kErrorMemory;
    }
    if (starts_with(p, "vFlashWrite:")) {
        const std::string_view rest = p.substr(12);
        const auto colon = rest.find(':');
        const auto a = parse_hex_u32(rest.substr(0, colon));
        if (colon == std::string_view::npos || !a) return kErrorArgs;
        const auto bytes = unescape_binary(rest.substr(colon + 1));
        if (!bytes || !fits(*a, bytes->size())) return kErrorArgs;
        flashing_ = true;
        return target_.flash_write(*a, reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size())
                   ? "OK"
                   : kErrorMemory;
    }
    if (p == "vFlashDone") {
        if (flashing_) target_.flash_done();
        flashing_ = false;
        return "OK";
    }
    return "";
}

}  // namespace gdb
