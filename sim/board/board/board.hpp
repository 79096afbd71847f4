// The board: the STM32F103's peripherals on their buses, the RTC module on I2C1
// (remapped to PB8/PB9) with its INT line on PC9, USART2's TX (PA2) to the console.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board/i2c_wire.hpp"
#include "board/rtc_module.hpp"
#include "board/terminal.hpp"
#include "capture.hpp"
#include "core/nvic.hpp"
#include "core/timebase.hpp"
#include "soc/afio.hpp"
#include "soc/debug_blocks.hpp"
#include "soc/flash_interface.hpp"
#include "soc/gpio.hpp"
#include "soc/i2c.hpp"
#include "soc/memory_map.hpp"
#include "soc/rcc.hpp"
#include "soc/register_fields.hpp"
#include "soc/systick.hpp"
#include "soc/usart.hpp"
#include "trace.hpp"

namespace board {
inline namespace wiring {

class Board {
public:
    struct Config {
        bool crystal_fitted = true;
        bool i2c_stuck = false;                // a device on the bus holds SDA low for ever
        bool i2c1_dead = false;                // I2C1 reads 0 and ignores writes
        std::uint32_t terminal_baud = 115200;  // the console's terminal, 8N1
        // Register set-ups the manual forbids and accesses to unmodelled registers
        // become bus errors (traced as warnings and UNMAPPED either way).
        bool strict = false;
    };
    Board(const Config& config, veskel::Trace* trace);
    // The RTC module on I2C1 and PC9; without one nobody answers on the bus.
    void attach_module(RtcModule* module);
    // A waveform capture of PB8/SCL, PB9/SDA, PC9/INT, CLKOUT and PA2/TX (nullptr: none).
    void attach_capture(veskel::vcd::Capture* capture);
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    Timebase& timebase() { return timebase_; }
    const BusTime& bus_time() const { return time_; }
    std::int64_t now_ns() const { return timebase_.now_ns(); }

    // Peripheral region (0x4000_0000..), size 1, 2 or 4 bytes.
    std::uint32_t periph_read(std::uint32_t offset, unsigned size);
    void periph_write(std::uint32_t offset, unsigned size, std::uint32_t value);
    // System control space (0xE000_E000..). Privileged only (ARMv7-M B3.2.1):
    // an unprivileged access is a BusFault and has no effect, except a write
    // of STIR under CCR.USERSETMPEND.
    // by_debugger: the debugger's read (GDB's memory view), not the firmware's.
    std::uint32_t scs_read(std::uint32_t offset, unsigned size, bool privileged = true, bool by_debugger = false);
    void scs_write(std::uint32_t offset, unsigned size, std::uint32_t value, bool privileged = true);
    // ITM, DWT (0xE000_0000..) and DBGMCU (0xE004_2000..), by address.
    std::uint32_t debug_read(std::uint32_t address, unsigned size, bool privileged = true);
    void debug_write(std::uint32_t address, unsigned size, std::uint32_t value, bool privileged = true);
    DebugBlocks& debug() { return debug_; }

    // Processes every timed event up to the current emulated time, in order.
    void sync();
    std::int64_t next_event_ns() const;
    // Every event source but SysTick (what a run of replayed ticks must stop at).
    std::int64_t next_event_ns_besides_systick() const;
    // Counts every change of state the CPU could notice (wait detection).
    std::uint64_t activity() const { return activity_; }
    void note_activity() { ++activity_; }
    // Counts every read of a peripheral or system register: a loop that reads
    // one can see a peripheral event even while no exception can reach it.
    std::uint64_t register_reads() const { return register_reads_; }

    Nvic& nvic() { return nvic_; }
    // The models that keep time: whoever holds one may move its next event.
    SysTick& systick() { return events_may_move(systick_); }
    Rcc& rcc() { return events_may_move(rcc_); }
    I2c& i2c1() { return events_may_move(i2c1_); }
    Usart& usart2() { return events_may_move(usart2_); }
    GpioPort& gpio(char port) { return events_may_move(gpio_[static_cast<unsigned>(port - 'A')]); }
    Afio& afio() { return events_may_move(afio_); }
    // SCL and SDA between PB8/PB9, I2C1 (remapped) and the module.
    I2cWire& i2c_wire() { return events_may_move(wire_); }
    // Fault injection (--i2c-stuck): a device that holds SDA low, or lets go.
    void set_i2c_stuck(bool stuck) { events_may_move(wire_).drive(WireLine::Sda, WireDriver::Stuck, stuck, time_.ns); }

    // A bus error under --strict, waiting for the core to take it as a BusFault.
    bool bus_error_pending() const { return bus_error_.pending; }
    // unprivileged: an access unprivileged code may not make (taken whatever --strict says).
    bool take_bus_error(std::uint32_t& address, bool& is_write, bool* unprivileged = nullptr) {
        const BusError e = bus_error_;
        bus_error_ = BusError{};
        address = e.address;
        is_write = e.is_write;
        if (unprivileged) *unprivileged = e.unprivileged;
        return e.pending;
    }

    // The core fetches from flash with too few wait states for SYSCLK.
    bool flash_too_slow() const { return flash_too_slow_; }
    bool reset_requested() const { return reset_request_; }
    bool take_reset_request() {
        const bool r = reset_request_;
        reset_request_ = false;
        return r;
    }
    // System reset (AIRCR.SYSRESETREQ, also a debugger's): every peripheral,
    // not the RTC module; RCC_CSR keeps its reset flags and sets SFTRSTF.
    void reset_peripherals();
    bool int_line_high() const { return int_high_; }

    // The blocks on the peripheral buses, in address order of the slots, for a
    // debugger's register view and the SVD file.
    std::vector<BlockView> blocks() const;
    // The RTC module (nullptr without one).
    RtcModule* module() const { return module_; }

    std::function<void(std::uint8_t)> on_terminal_byte;  // what the terminal on PA2 receives
    // Every broken register rule, "I2C1 CCR written while PE=1" (also traced as WARN).
    std::function<void(const std::string& what)> on_warning;
    // Every register access as the bus sees it: 'R' or 'W', address, value (of the access's size).
    std::function<void(char rw, std::uint32_t address, std::uint32_t value)> on_access;
    std::function<void()> on_rtc_written;                // a write transfer reached the RTC
    std::function<void(const UsartFrame&)> on_tx_frame;  // every frame USART2 puts on PA2

    // An event of someone outside the board (a scenario's next deadline):
    // runs and jumps end there, as at any peripheral's event. kNever: none.
    void set_outside_event_ns(std::int64_t t) {
        outside_event_ns_ = t;
        next_event_known_ = false;
    }
    // The module or the wire changed from outside (fault injection): INT is
    // looked at again at once, CLKOUT and the lines held low are captured.
    void module_changed_outside();

    // Every model on the board and the wiring between them (not the RTC module,
    // which the board only points to).
    template <class Io>
    void state(Io& io) {
        io("timebase", timebase_), io("bus_time", time_.ns), io("rcc", rcc_), io("flash", flash_);
        for (GpioPort& port : gpio_) io("gpio", port);
        io("afio", afio_), io("i2c1", i2c1_), io("usart2", usart2_), io("terminal", terminal_);
        io("console_note", console_note_), io("systick", systick_), io("nvic", nvic_), io("wire", wire_);
        io("tap.on_its_own", tap_.on_its_own_), io("tap.bit", tap_.bit_), io("tap.byte", tap_.byte_);
        io("tap.acked", tap_.acked_), io("wrote_to_module", wrote_to_module_);
        io("bus_error.pending", bus_error_.pending), io("bus_error.address", bus_error_.address);
        io("bus_error.is_write", bus_error_.is_write), io("bus_error.unprivileged", bus_error_.unprivileged);
        io("debug", debug_), io("activity", activity_), io("register_reads", register_reads_);
        io("flash_too_slow", flash_too_slow_), io("reset_request", reset_request_), io("int_high", int_high_);
        io("next_int_ns", next_int_ns_), io("next_event", next_event_), io("next_event_known", next_event_known_);
        io("module_touched", module_touched_);
    }

private:
    static constexpr unsigned kIntPin = 9;               // PC9: the RTC's INT
    static constexpr unsigned kSclPin = 8, kSdaPin = 9;  // PB8/PB9: I2C1 remapped
    static constexpr unsigned kTxPin = 2;                // PA2: USART2_TX

    enum class Bus { Ahb, Apb1, Apb2 };
    struct Slot {
        std::uint32_t base;
        Peripheral* model;
        Bus bus;
        std::uint32_t bit;  // enable and reset bit; 0 for blocks always clocked
        const char* name;
    };
    struct BusError {
        bool pending = false;
        std::uint32_t address = 0;
        bool is_write = false;
        bool unprivileged = false;
    };
    // Notes every call into the module, so that its INT line is looked at again,
    // and puts the module's transmitter bits on SDA. Left without a STOP by the
    // master, it follows the lines itself: a bit on each SCL falling edge, the
    // master's (N)ACK on the rising edge, START and STOP as the wire shows them.
    class ModuleTap final : public I2cTarget {
        friend class Board;

    public:
        explicit ModuleTap(Board& board) : board_(board) {}
        void start() override;
        bool address(std::uint8_t address_byte) override;
        bool write_byte(std::uint8_t byte) override;
        std::uint8_t read_byte(bool master_ack) override;
        void stop() override;
        void left_without_stop();
        void line_changed(WireLine line, bool high);

    private:
        void drive_sda();
        Board& board_;
        bool on_its_own_ = false;  // no master clocks it: it follows the wire
        unsigned bit_ = 0;         // 0..7: data bit 7-bit_ on SDA; 8: (N)ACK slot; 9: after it
        std::uint8_t byte_ = 0;
        bool acked_ = false;
    };
    // The models with events of their own, besides the module and the terminal,
    // each as its own type (the calls need no virtual dispatch).
    template <typename F>
    void for_each_timed(F&& f) {
        f(rcc_), f(i2c1_), f(usart2_), f(systick_);
    }
    template <typename F>
    void for_each_timed(F&& f) const {
        f(rcc_), f(i2c1_), f(usart2_), f(systick_);
    }
    template <typename T>
    T& events_may_move(T& model) {
        next_event_known_ = false;
        return model;
    }
    const Slot* slot_for(std::uint32_t offset) const;
    bool clocked(const Slot& slot) const;
    void clocks_changed();
    void reset_lines_changed();
    void refresh_int_line(std::int64_t t);
    bool i2c1_reaches_module();
    bool i2c1_on_board_pins() const;
    void refresh_wire(std::int64_t t);
    bool usart2_reaches_console();
    void after_access(Peripheral* model, bool is_write);
    bool i2c1_on_pins();
    void capture_int(std::int64_t t);
    void capture_clkout(std::int64_t t);
    void capture_holds(std::int64_t t);
    void frame_to_terminal(const UsartFrame& frame);
    // An access to no register: traced, a bus error under --strict.
    void unmapped(std::uint32_t offset, bool is_write);
    void bus_error(std::uint32_t address, bool is_write);
    void unprivileged_access(std::uint32_t address, bool is_write);
    void unmapped_debug(std::uint32_t address, bool is_write);

    Timebase timebase_;
    BusTime time_;
    RtcModule* module_;
    veskel::Trace* trace_;
    bool strict_;
    Rcc rcc_;
    FlashInterface flash_;
    std::array<GpioPort, 4> gpio_;
    Afio afio_;
    I2c i2c1_;
    Usart usart2_;
    Terminal terminal_;
    std::string console_note_;  // the last mismatch of USART2 and terminal traced
    SysTick systick_;
    Nvic nvic_;
    I2cWire wire_;
    ModuleTap tap_{*this};

    std::array<Slot, 9> slots_;
    bool wrote_to_module_ = false;
    BusError bus_error_;
    // The access being made, for a rule broken by it.
    bool in_access_ = false;
    std::uint32_t access_address_ = 0;
    bool access_is_write_ = false;
    std::uint64_t activity_ = 0;
    std::uint64_t register_reads_ = 0;
    bool flash_too_slow_ = false;
    bool reset_request_ = false;
    bool int_high_ = true;
    std::int64_t next_int_ns_ = kNever;
    // The earliest event of all, while no access or event can have moved it:
    // a sync() with nothing due, the common case, looks at one number.
    mutable std::int64_t next_event_ = kNever;
    mutable bool next_event_known_ = false;
    bool module_touched_ = false;
    std::int64_t outside_event_ns_ = kNever;
    veskel::vcd::Capture* capture_ = nullptr;
    DebugBlocks debug_{timebase_};
};

}  // namespace wiring
}  // namespace board
