#include "vcd_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace veskel::vcd {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// Floor division for a positive divisor.
constexpr std::int64_t floor_div(std::int64_t num, std::int64_t den) {
    const std::int64_t q = num / den;
    return (num % den != 0 && num < 0) ? q - 1 : q;
}

}  // namespace

// 64-bit arithmetic in two steps (whole periods, then the rest), so that a
// run of years at 32.768 kHz stays exact without 128-bit integers (which
// 32-bit ARM lacks).
std::int64_t edge_ns(const SquareWave& wave, std::int64_t j) {
    const std::int64_t per_second = 2 * static_cast<std::int64_t>(wave.hz);  // edges
    const std::int64_t seconds = floor_div(j, per_second);
    const std::int64_t rest = j - seconds * per_second;  // 0 .. per_second-1
    return wave.rising_ns + seconds * kNsPerSecond + rest * kNsPerSecond / per_second;
}

std::int64_t last_edge_at_or_before(const SquareWave& wave, std::int64_t t) {
    const std::int64_t per_second = 2 * static_cast<std::int64_t>(wave.hz);
    const std::int64_t d = t - wave.rising_ns;
    const std::int64_t seconds = floor_div(d, kNsPerSecond);
    const std::int64_t rest = d - seconds * kNsPerSecond;  // 0 .. 1e9-1
    std::int64_t j = seconds * per_second + rest * per_second / kNsPerSecond;
    while (edge_ns(wave, j + 1) <= t) ++j;
    while (edge_ns(wave, j) > t) --j;
    return j;
}

Writer::Writer(const std::string& path, std::string_view scope, std::span<const SignalDecl> signals,
               std::span<const std::string> comments, std::size_t buffer_limit)
    : buffer_limit_(buffer_limit) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw std::runtime_error(path + " is not a regular file");
    // Non-blocking, so that a FIFO put there meanwhile cannot hold the run.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(path + " is not a regular file");
    }
    if (::ftruncate(fd_, 0) != 0 || ::fcntl(fd_, F_SETFL, 0) != 0) {
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
    }
    buffer_ += "$version veskel simulator $end\n";
    for (const std::string& c : comments) buffer_ += "$comment " + c + " $end\n";
    buffer_ += "$timescale 1ns $end\n$scope module ";
    buffer_ += scope;
    buffer_ += " $end\n";
    for (const SignalDecl& s : signals) {
        const char id = static_cast<char>('!' + wires_.size());
        Wire w;
        w.id = id;
        w.level = w.own = s.initial;
        wires_.push_back(w);
        buffer_ += "$var wire 1 ";
        buffer_ += id;
        buffer_ += ' ';
        buffer_ += s.name;
        buffer_ += " $end\n";
    }
    buffer_ += "$upscope $end\n$enddefinitions $end\n";
}

// The levels at #0 once everything at instant 0 is known: a wire set at 0
// starts at that level instead of changing at once.
void Writer::dump_initial_levels() {
    for (Pending& p : pending_) {
        if (p.t != 0) continue;
        apply(p);
        p.t = -1;  // taken
    }
    std::erase_if(pending_, [](const Pending& p) { return p.t < 0; });
    emit_time(0);
    buffer_ += "$dumpvars\n";
    for (Wire& w : wires_) {
        w.level = w.held_low ? Level::Low : w.own;
        buffer_ += static_cast<char>(w.level);
        buffer_ += w.id;
        buffer_ += '\n';
    }
    buffer_ += "$end\n";
    dumped_ = true;
}

void Writer::apply(const Pending& p) {
    Wire& w = wires_[p.signal];
    switch (p.op) {
    case Op::Set: w.own = p.level; break;
    case Op::Hold: w.held_low = true; break;
    case Op::Release: w.held_low = false; break;
    }
}

Writer::~Writer() { close(settled_); }

void Writer::queue(std::int64_t t, SignalId signal, Level level, Op op) {
    pending_.push_back(Pending{std::max(t, settled_), seq_++, signal, level, op});
}

void Writer::hold_low(std::int64_t t, SignalId signal, bool low) {
    if (closed()) return;
    queue(t, signal, Level::Low, low ? Op::Hold : Op::Release);
}

void Writer::change(std::int64_t t, SignalId signal, Level level) {
    if (closed()) return;
    t = std::max(t, settled_);
    run_wave(signal, t, true);
    queue(t, signal, level);
}

void Writer::square(std::int64_t t, SignalId signal, SquareWave wave, std::int64_t until, Level then) {
    if (closed()) return;
    t = std::max(t, settled_);
    run_wave(signal, t, true);
    if (wave.hz == 0) {
        queue(t, signal, then);
        return;
    }
    const std::int64_t j = last_edge_at_or_before(wave, t);
    queue(t, signal, j % 2 == 0 ? Level::High : Level::Low);
    Wire& w = wires_[signal];
    w.wave = wave;
    w.next_edge = j + 1;
    w.until = until;
    w.then = then;
}

std::optional<SquareWave> Writer::wave(SignalId signal) const { return wires_[signal].wave; }

void Writer::run_wave(SignalId signal, std::int64_t before, bool stop) {
    Wire& w = wires_[signal];
    if (!w.wave) return;
    const std::int64_t end = std::min(before, w.until);
    for (;;) {
        const std::int64_t at = edge_ns(*w.wave, w.next_edge);
        if (at >= end) break;
        queue(at, signal, w.next_edge % 2 == 0 ? Level::High : Level::Low);
        ++w.next_edge;
    }
    if (w.until <= before) {
        queue(w.until, signal, w.then);
        w.wave.reset();
    } else if (stop) {
        w.wave.reset();
    }
}

void Writer::emit_time(std::int64_t t) {
    if (t == last_time_written_) return;
    last_time_written_ = t;
    buffer_ += '#';
    buffer_ += std::to_string(t);
    buffer_ += '\n';
}

void Writer::settle(std::int64_t t) {
    if (closed() || t < settled_) return;
    for (SignalId s = 0; s < wires_.size(); ++s) run_wave(s, t == kForever ? t : t + 1, false);
    std::stable_sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) { return a.t < b.t; });
    if (!dumped_) dump_initial_levels();
    // All changes of one instant first, then what each wire ends up at: a
    // wire set twice at one instant shows only its final level.
    std::size_t done = 0;
    while (done < pending_.size() && pending_[done].t <= t) {
        const std::int64_t at = pending_[done].t;
        std::size_t end = done;
        for (; end < pending_.size() && pending_[end].t == at; ++end) apply(pending_[end]);
        for (Wire& w : wires_) {
            const Level level = w.held_low ? Level::Low : w.own;
            if (w.level == level) continue;
            w.level = level;
            emit_time(at);
            buffer_ += static_cast<char>(level);
            buffer_ += w.id;
            buffer_ += '\n';
        }
        done = end;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
    settled_ = t;
    if (buffer_.size() >= buffer_limit_) write_out();
}

void Writer::close(std::int64_t end_ns) {
    if (closed()) return;
    end_ns = std::max(end_ns, settled_);
    settle(end_ns);
    // A reader takes the last timestamp as the end of its samples and misses
    // a change made just before it (sigrok at 100 ns a sample): the levels
    // are held on for kTailNs after the last change.
    emit_time(std::max(end_ns, last_time_written_ + kTailNs));
    write_out();
    ::close(fd_);
    fd_ = -1;
}

void Writer::write_out() {
    // Made again after going back: what the file holds already is skipped.
    const std::uint64_t end = written_ + buffer_.size();
    std::size_t off = file_bytes_ > written_ ? static_cast<std::size_t>(std::min(file_bytes_, end) - written_) : 0;
    while (error_ == 0 && off < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + off, buffer_.size() - off);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            file_bytes_ = written_ + off;
        } else if (n == 0 || errno != EINTR)
            error_ = n == 0 ? EIO : errno;  // a full disk: the rest is lost, the caller reports it
    }
    written_ += off;
    buffer_.clear();
}

}  // namespace veskel::vcd
