#include "board/terminal.hpp"

#include <cmath>

namespace board {
inline namespace wiring {

namespace {
double frame_end(const UsartFrame& f) { return f.start_ns + f.bit_ns * (1 + f.bits + f.stop_half_bits / 2.0); }

// The level of bit k of a frame: 0 the start bit, then the word LSB first, then stop bits.
bool bit_level(const UsartFrame& f, unsigned k) {
    if (k == 0) return false;
    if (k <= f.bits) return (f.word >> (k - 1)) & 1;
    return true;
}
}  // namespace

bool Terminal::level_at(double t) const {
    for (const UsartFrame& f : frames_) {
        if (t < f.start_ns) return true;  // idle before it
        if (t < frame_end(f)) return bit_level(f, static_cast<unsigned>((t - f.start_ns) / f.bit_ns));
    }
    return true;  // idle (mark) after the last frame
}

void Terminal::line(const UsartFrame& frame) {
    frames_.push_back(frame);
    if (next_event_ == kNever) find_start();
}

// The first falling edge at or after search_from_.
void Terminal::find_start() {
    next_event_ = kNever;
    while (!frames_.empty() && frame_end(frames_.front()) <= search_from_) frames_.pop_front();
    bool previous = true;
    for (const UsartFrame& f : frames_) {
        for (unsigned k = 0; k <= f.bits + 1; ++k) {
            const bool level = bit_level(f, k);
            const double at = f.start_ns + k * f.bit_ns;
            if (previous && !level && at >= search_from_) {
                start_edge_ = at;
                next_event_ = static_cast<std::int64_t>(std::ceil(at + 9.5 * bit_ns_));
                return;
            }
            previous = level;
        }
    }
}

void Terminal::fire(std::int64_t t) {
    while (next_event_ <= t) {
        const double e = start_edge_;
        if (level_at(e + 0.5 * bit_ns_)) {  // a glitch, not a start bit
            search_from_ = e + 0.5 * bit_ns_;
            find_start();
            continue;
        }
        unsigned byte = 0;
        for (unsigned i = 0; i < 8; ++i)
            if (level_at(e + (1.5 + i) * bit_ns_)) byte |= 1u << i;
        const double stop_sample = e + 9.5 * bit_ns_;
        const bool framing_error = !level_at(stop_sample);
        search_from_ = stop_sample;
        find_start();
        if (on_byte) on_byte(static_cast<std::uint8_t>(byte), framing_error);
    }
}

}  // namespace wiring
}  // namespace board
