#include "trace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace veskel {

// Two upper-case hex digits and the acknowledge mark (made at every
// transfer, traced or not: no formatted output here).
void WireTransfer::byte(std::uint8_t value, bool ack) {
    constexpr char kHex[] = "0123456789ABCDEF";
    if (!text_.empty()) text_ += ' ';
    const char item[3] = {kHex[value >> 4], kHex[value & 0x0F], ack ? '+' : '-'};
    text_.append(item, sizeof item);
    items_.push_back(WireItem{false, value, ack});
}

void WireTransfer::repeated_start() {
    if (!text_.empty()) text_ += ' ';
    text_ += "Sr";
    items_.push_back(WireItem{true, 0, false});
}

Trace::Trace(const std::string& path) {
    if (path.empty()) return;
    const std::string not_regular = "trace file " + path + " is not a regular file";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw std::runtime_error(not_regular);
    // O_NONBLOCK: should a FIFO appear meanwhile, opening it must not wait for a reader.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open trace file " + path + ": " + std::strerror(errno));
    const bool regular = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular || ::fcntl(fd_, F_SETFL, O_APPEND) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(not_regular);
    }
}

Trace::~Trace() {
    if (fd_ >= 0) ::close(fd_);
}

std::string Trace::format_ms(std::int64_t t_ns) {
    char text[40];
    const char* sign = t_ns < 0 ? "-" : "";
    const std::uint64_t magnitude = t_ns < 0 ? -static_cast<std::uint64_t>(t_ns) : t_ns;
    std::snprintf(text, sizeof text, "%s%" PRIu64 ".%06" PRIu64, sign, magnitude / 1'000'000, magnitude % 1'000'000);
    return text;
}

void Trace::event(std::int64_t t_ns, std::string_view kind, std::string_view rest) {
    if (observer_) observer_->traced(t_ns, kind, rest);
    if (fd_ < 0 || error_ != 0) return;
    if (++lines_ <= lines_written_) return;  // made again after going back: written already
    lines_written_ = lines_;
    std::string line = format_ms(t_ns);
    line += ' ';
    line += kind;
    if (!rest.empty()) {
        line += ' ';
        line += rest;
    }
    line += '\n';
    // One write per line: O_APPEND keeps lines whole even with two writers.
    // A short write (a disk that filled up) is finished or reported.
    std::string_view left = line;
    while (error_ == 0 && !left.empty()) {
        const ssize_t written = ::write(fd_, left.data(), left.size());
        if (written > 0)
            left.remove_prefix(static_cast<std::size_t>(written));
        else if (written == 0 || errno != EINTR)
            error_ = written == 0 ? EIO : errno;
    }
}

void Trace::i2c(std::int64_t t_ns, const WireTransfer& transfer) { event(t_ns, "I2C", transfer.text()); }

void Trace::int_level(std::int64_t t_ns, bool high) { event(t_ns, "INT", high ? "1" : "0"); }

void Trace::sigint(std::int64_t t_ns) { event(t_ns, "SIGINT"); }

}  // namespace veskel
