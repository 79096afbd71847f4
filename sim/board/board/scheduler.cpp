// The board's timed events in time order, and the earliest of them.
#include "board/board.hpp"

#include <algorithm>
#include <type_traits>

namespace board {
inline namespace wiring {

void Board::sync() {
    const std::int64_t now = timebase_.now_ns();
    if (next_event_known_ && next_event_ > now) {
        time_.ns = now;
        if (capture_) capture_->settle(std::min(now, i2c1_.wire_busy_since()));
        return;
    }
    for (;;) {
        std::int64_t t = next_int_ns_;
        Peripheral* first = nullptr;
        bool terminal = false;
        if (terminal_.next_event_ns() < t) {
            t = terminal_.next_event_ns();
            terminal = true;
        }
        for_each_timed([&](auto& model) {
            if (const std::int64_t e = model.next_event_ns(); e < t) {
                t = e;
                first = &model;
                terminal = false;
            }
        });
        if (t > now) {
            next_event_ = std::min(t, outside_event_ns_);
            next_event_known_ = true;
            break;
        }
        time_.ns = t;
        if (first == &systick_) {
            // Every wrap before the next other event at once: a long jump costs
            // one call, not one per period (the pending bit is set once anyway).
            const std::int64_t other = next_event_ns_besides_systick();
            first->fire(other > now ? now : other - 1);
        } else if (first) {
            first->fire(t);
        } else if (terminal) {
            terminal_.fire(t);
        }
        if (first == &i2c1_) capture_holds(t);
        if ((!first && !terminal) || module_touched_) {
            module_touched_ = false;
            refresh_int_line(t);
        }
        ++activity_;
    }
    time_.ns = now;
    if (capture_) capture_->settle(std::min(now, i2c1_.wire_busy_since()));
}

std::int64_t Board::next_event_ns() const {
    if (!next_event_known_) {
        next_event_ = std::min(next_event_ns_besides_systick(), systick_.next_event_ns());
        next_event_known_ = true;
    }
    return next_event_;
}

std::int64_t Board::next_event_ns_besides_systick() const {
    std::int64_t t = std::min({next_int_ns_, terminal_.next_event_ns(), outside_event_ns_});
    for_each_timed([&](const auto& model) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(model)>, SysTick>) t = std::min(t, model.next_event_ns());
    });
    return t;
}

}  // namespace wiring
}  // namespace board
