#include "trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <stdexcept>

namespace veskel {

void WireTransfer::byte(std::uint8_t value, bool ack) {
    char item[8];
    std::snprintf(item, sizeof item, "%02X%c", value, ack ? '+' : '-');
    if (!text_.empty()) text_ += ' ';
    text_ += item;
    items_.push_back(WireItem{false, value, ack});
}

void WireTransfer::repeated_start() {
    if (!text_.empty()) text_ += ' ';
    text_ += "Sr";
    items_.push_back(WireItem{true, 0, false});
}

Trace::Trace(const std::string& path) {
    if (path.empty()) return;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open trace file " + path);
}

Trace::~Trace() {
    if (fd_ >= 0) ::close(fd_);
}

std::string Trace::format_ms(std::int64_t t_ns) {
    char text[40];
    const char* sign = t_ns < 0 ? "-" : "";
    const std::uint64_t magnitude = t_ns < 0 ? -static_cast<std::uint64_t>(t_ns) : t_ns;
    std::snprintf(text, sizeof text, "%s%" PRIu64 ".%06" PRIu64, sign, magnitude / 1'000'000,
                  magnitude % 1'000'000);
    return text;
}

void Trace::event(std::int64_t t_ns, std::string_view kind, std::string_view rest) {
    if (fd_ < 0) return;
    std::string line = format_ms(t_ns);
    line += ' ';
    line += kind;
    if (!rest.empty()) {
        line += ' ';
        line += rest;
    }
    line += '\n';
    // One write per line: O_APPEND keeps lines whole even with two writers.
    [[maybe_unused]] const ssize_t written = ::write(fd_, line.data(), line.size());
}

void Trace::i2c(std::int64_t t_ns, const WireTransfer& transfer) { event(t_ns, "I2C", transfer.text()); }

void Trace::int_level(std::int64_t t_ns, bool high) { event(t_ns, "INT", high ? "1" : "0"); }

void Trace::sigint(std::int64_t t_ns) { event(t_ns, "SIGINT"); }

}  // namespace veskel
