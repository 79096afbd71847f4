// The tick replay's view (waits/tick_replay.hpp) of this CPU and its board.
#pragma once

#include "board/board.hpp"
#include "engine/cpu.hpp"
#include "waits/tick_replay.hpp"

namespace board {
inline namespace engine {

class CpuTickCore final : public TickCore {
public:
    CpuTickCore(Cpu& cpu, Board& board) : cpu_(cpu), board_(board) {}

    std::uint32_t pc() override { return cpu_.pc(); }
    const WaitDetector::Registers& loop_registers() const override { return cpu_.loop_registers(); }
    void set_loop_registers(const WaitDetector::Registers& regs) override { cpu_.set_loop_registers(regs); }
    std::uint64_t wait_period() const override { return cpu_.wait_period(); }
    bool wait_polls_registers() const override { return cpu_.wait_polls_registers(); }
    bool replay_barred() const override {
        return cpu_.debugger_attached() || cpu_.locked_up() || cpu_.current_exception() != 0;
    }
    std::uint64_t instructions() const override { return cpu_.instructions(); }
    const CoreCounters& counters() const override { return cpu_.counters(); }
    void count_replayed(std::uint64_t instructions, std::uint64_t entries) override {
        cpu_.count_replayed(instructions, entries);
    }
    bool peek_word(std::uint32_t address, std::uint32_t& value) override { return cpu_.peek_word(address, value); }
    bool poke_word(std::uint32_t address, std::uint32_t value) override { return cpu_.poke_word(address, value); }
    const std::uint8_t* flash() const override { return cpu_.flash(); }
    Nvic& nvic() override { return board_.nvic(); }
    SysTick& systick() override { return board_.systick(); }
    Timebase& timebase() override { return board_.timebase(); }
    std::int64_t next_event_ns_besides_systick() const override { return board_.next_event_ns_besides_systick(); }
    void sync() override { board_.sync(); }
    void note_activity() override { board_.note_activity(); }

private:
    Cpu& cpu_;
    Board& board_;
};

}  // namespace engine
}  // namespace board
