// The terminal on the console (USART2 TX through the ST-Link's virtual COM port):
// an 8N1 receiver at its own baud rate that samples the TX line as a UART does.
// A falling edge starts a frame, each bit is sampled in its middle, a stop bit
// sampled low is a framing error. A frame sent at another rate or in another
// format arrives as the terminal sees it: other bytes, or framing errors.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "core/timebase.hpp"
#include "soc/usart.hpp"

namespace board {
inline namespace wiring {

class Terminal {
public:
    explicit Terminal(std::uint32_t baud = 115200) : bit_ns_(1e9 / baud), baud_(baud) {}
    std::uint32_t baud() const { return baud_; }

    // A frame begins on the line (frames come in time order and never overlap).
    void line(const UsartFrame& frame);
    // The instant the frame being received is complete (its stop bit sampled).
    std::int64_t next_event_ns() const { return next_event_; }
    void fire(std::int64_t t_ns);

    // A received character; with a framing error the byte is what was sampled.
    std::function<void(std::uint8_t byte, bool framing_error)> on_byte;

    template <class Io>
    void state(Io& io) {
        io("frames", frames_), io("search_from", search_from_), io("start_edge", start_edge_);
        io("next_event", next_event_);
    }

private:
    bool level_at(double t_ns) const;
    void find_start();

    double bit_ns_;
    std::uint32_t baud_;
    std::deque<UsartFrame> frames_;
    double search_from_ = 0;  // the next start edge is looked for from here
    double start_edge_ = 0;
    std::int64_t next_event_ = kNever;
};

}  // namespace wiring
}  // namespace board
