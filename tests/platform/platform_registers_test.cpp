// The platform layer on the board emulator's Cortex-M3 against the board's own
// peripheral models: register values, write order, the I2C v1 master sequences,
// time-outs, status codes. The probe image (probe_image.cpp) links the real
// platform sources; each test starts a fresh board.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "engine/cpu.hpp"
#include "image/elf_image.hpp"
#include "test_files.hpp"

namespace {

constexpr uint32_t kRcc = 0x40021000, kFlashAcr = 0x40022000, kI2c1 = 0x40005400, kUsart2 = 0x40004400;
constexpr uint32_t kGpioA = 0x40010800, kGpioB = 0x40010C00, kGpioC = 0x40011000;
constexpr uint32_t kSysTick = 0xE000E010, kAircr = 0xE000ED0C;

// Probe cases (probe_entry's switch).
enum Case : int {
    kInitData = 0,
    kHalInit,
    kClockTree,
    kI2cInit,
    kWrite2,
    kRead1,
    kRead2,
    kRead3,
    kRead5,
    kWriteAbsent,
    kReadAbsent,
    kWriteBusyHandle,
    kEventIrq,
    kUartInit,
    kUartSend,
    kGpio,
    kNvic,
    kDelay10
};

// CR1/SR1 bits of the I2C block.
constexpr uint32_t kPe = 1u << 0, kStop = 1u << 9, kAck = 1u << 10, kAddr = 1u << 1, kAf = 1u << 10;

// The module at 0x51: sends 0x40, 0x41, ... and keeps the next byte on SDA
// until the master's NACK, as the chip does; INT as the test sets it.
class ProbeModule final : public board::RtcModule {
public:
    std::vector<uint8_t> written;
    int received = 0;  // bytes clocked out to the master
    bool int_high = true;

    void start() override { sending_ = false; }
    bool address(uint8_t a) override {
        if ((a >> 1) != 0x51) return false;
        sending_ = a & 1;
        return true;
    }
    bool write_byte(uint8_t b) override {
        written.push_back(b);
        return true;
    }
    uint8_t read_byte(bool ack) override {
        if (!sending_) return 0xFF;
        if (!ack) sending_ = false;
        return static_cast<uint8_t>(0x40 + received++);
    }
    void stop() override { sending_ = false; }
    std::optional<uint8_t> byte_on_sda() override {
        if (!sending_) return std::nullopt;
        return static_cast<uint8_t>(0x40 + received);
    }
    bool int_released() override { return int_high; }
    int64_t next_int_change_ns() override { return board::kNever; }

private:
    bool sending_ = false;
};

struct Access {
    char rw;
    uint32_t addr;
    uint32_t value;
};

class Machine {
public:
    explicit Machine(bool crystal = true, bool hal_init = true)
        : image_(board::ElfImage::load(PROBE_ELF)), board_(config(crystal), &trace_) {
        board_.attach_module(&module);
        board_.on_terminal_byte = [this](uint8_t c) { uart_out.push_back(static_cast<char>(c)); };
        board_.on_warning = [this](const std::string& w) { warnings.push_back(w); };
        board_.on_access = [this](char rw, uint32_t a, uint32_t v) { on_access(rw, a, v); };
        cpu_ = std::make_unique<board::Cpu>(board_, image_, &trace_);
        run_until([&] { return u32("probe_ready") == 1; });
        if (hal_init) call(kHalInit);
    }

    int call(int id) {
        log.clear();
        const uint32_t done = u32("mailbox_done");
        set_u32("mailbox_case", static_cast<uint32_t>(id + 1));
        run_until([&] { return u32("mailbox_done") != done; });
        // A STOP requested last goes out on the wire after the call returns.
        const int64_t settled = board_.now_ns() + 200'000;
        run_until([&] { return board_.now_ns() >= settled; });
        return static_cast<int>(u32("mailbox_result"));
    }
    uint32_t u32(const std::string& name) {
        uint32_t v = 0;
        const uint32_t a = address(name);
        std::copy_n(cpu_->sram().begin() + (a - board::map::kSramBase), 4, reinterpret_cast<uint8_t*>(&v));
        return v;
    }
    void set_u32(const std::string& name, uint32_t v) {
        const uint32_t a = address(name);
        std::copy_n(reinterpret_cast<const uint8_t*>(&v), 4, cpu_->sram().begin() + (a - board::map::kSramBase));
    }
    std::vector<uint8_t> bytes(const std::string& name, size_t n) {
        const auto at = cpu_->sram().begin() + (address(name) - board::map::kSramBase);
        return {at, at + static_cast<std::ptrdiff_t>(n)};
    }
    // A register as the core would read it (SR reads have their side effects).
    uint32_t reg(uint32_t addr, unsigned size = 4) {
        return addr >= board::map::kScsBase ? board_.scs_read(addr - board::map::kScsBase, size)
                                            : board_.periph_read(addr - board::map::kPeriphBase, size);
    }
    void set_reg(uint32_t addr, uint32_t v) { board_.periph_write(addr - board::map::kPeriphBase, 4, v); }
    std::vector<uint32_t> writes(uint32_t addr) const {
        std::vector<uint32_t> w;
        for (const auto& a : log)
            if (a.rw == 'W' && a.addr == addr) w.push_back(a.value);
        return w;
    }
    // Position of the first matching access at or after `from`, -1 if none.
    int find(char rw, uint32_t addr, int64_t value = -1, int from = 0) const {
        for (size_t i = static_cast<size_t>(from); i < log.size(); ++i)
            if (log[i].rw == rw && log[i].addr == addr && (value < 0 || log[i].value == value))
                return static_cast<int>(i);
        return -1;
    }
    // The transfers on the wire so far, one trace line each ("A3+ 40-").
    std::vector<std::string> wire() const {
        std::vector<std::string> out;
        const std::string text = testsupport::read_file(dir_.file("trace"));
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            const size_t kind = line.find(" I2C ");
            if (kind != std::string::npos) out.push_back(line.substr(kind + 5));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }
    board::Board& board() { return board_; }

    ProbeModule module;
    std::string uart_out;
    std::vector<Access> log;
    std::vector<std::string> warnings;
    std::vector<uint32_t> primask_at_critical;  // at ADDR clear and at each new STOP request

private:
    static board::Board::Config config(bool crystal) {
        board::Board::Config c;
        c.crystal_fitted = crystal;
        return c;
    }
    uint32_t address(const std::string& name) const {
        const auto a = image_.address_of(name);
        EXPECT_TRUE(a.has_value()) << name;
        return a.value_or(board::map::kSramBase);
    }
    void on_access(char rw, uint32_t a, uint32_t v) {
        log.push_back({rw, a, v});
        if (rw == 'R' && a == kI2c1 + 0x14) last_sr1_ = v;
        if (rw == 'R' && a == kI2c1 + 0x18 && (last_sr1_ & kAddr)) {
            primask_at_critical.push_back(cpu_->primask());
            last_sr1_ = 0;
        }
        if (rw == 'W' && a == kI2c1) {
            if ((v & kStop) && !(cr1_ & kStop)) primask_at_critical.push_back(cpu_->primask());
            cr1_ = v;
        }
    }
    // Runs the core as veskel-fw-emu does (slices up to the next event, busy
    // waits skipped) until done() holds; 20 s of emulated time at most.
    template <typename Done>
    void run_until(Done done) {
        board::Timebase& tb = board_.timebase();
        const int64_t limit = board_.now_ns() + 20 * board::kNsPerSecond;
        while (!done()) {
            board_.sync();
            ASSERT_LT(board_.now_ns(), limit) << "the probe did not finish";
            cpu_->take_exceptions();
            const int64_t now = board_.now_ns();
            const int64_t deadline = std::min(board_.next_event_ns(), now + board::kNsPerMs);
            const auto outcome = cpu_->run(tb.cycles_at(deadline));
            ASSERT_NE(outcome, board::Cpu::Outcome::Lockup) << "at " << image_.describe(cpu_->pc());
            ASSERT_EQ(cpu_->current_exception() > 0 && cpu_->current_exception() < 7, false)
                << "fault at " << image_.describe(cpu_->pc());
            if (outcome == board::Cpu::Outcome::SliceEnd || done()) continue;
            const int64_t target = std::min(board_.next_event_ns(), now + board::kNsPerMs);
            const uint64_t period = outcome == board::Cpu::Outcome::Wait ? cpu_->wait_period() : 1;
            const uint64_t from = tb.cycles(), to = tb.cycles_at(target);
            if (to > from) tb.add_cycles((to - from + period - 1) / period * period);
            board_.note_activity();
        }
    }

    testsupport::TempDir dir_;
    veskel::Trace trace_{dir_.file("trace")};
    board::ElfImage image_;
    board::Board board_;
    std::unique_ptr<board::Cpu> cpu_;
    uint32_t last_sr1_ = 0, cr1_ = 0;
};

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + "; ";
    return s;
}

using V = std::vector<uint32_t>;
constexpr int kOk = 0, kError = 1, kBusy = 2, kTimeout = 3;

TEST(PlatformInit, PrefetchGroupingTickThenMsp) {
    Machine m(true, false);
    EXPECT_EQ(m.call(kHalInit), kOk);
    EXPECT_EQ(m.writes(kFlashAcr), V{0x10});
    EXPECT_EQ(m.writes(kAircr), V{0x05FA0300});
    EXPECT_EQ(m.writes(kSysTick + 4), V{15999});  // 1 ms at the assumed 16 MHz
    EXPECT_EQ(m.writes(0xE000ED23), V{0x00});     // SysTick priority byte
    EXPECT_EQ(m.writes(kSysTick), V{0x7});
    // Prefetch, then grouping, then the tick (reload before enable), then HAL_MspInit.
    EXPECT_LT(m.find('W', kFlashAcr), m.find('W', kAircr));
    EXPECT_LT(m.find('W', kAircr), m.find('W', kSysTick + 4));
    EXPECT_LT(m.find('W', kSysTick + 4), m.find('W', kSysTick));
    EXPECT_EQ(m.u32("msp_calls"), 1u);
    EXPECT_GT(m.find('R', kSysTick, -1), m.find('W', kSysTick));
    // The tick already ran when HAL_MspInit was called (COUNTFLAG may be up too).
    EXPECT_EQ(m.u32("msp_systick_ctrl") & 0x7, 0x7u);
}

TEST(PlatformClock, NoCrystalTimesOutAndStaysOnHsi) {
    Machine m(false);
    m.set_u32("uwTick", 0);
    EXPECT_EQ(m.call(kClockTree), kTimeout);
    EXPECT_TRUE(m.writes(kRcc + 4).empty());  // PLL and SW untouched
    EXPECT_TRUE(m.writes(kFlashAcr).empty());
    uint32_t waited = m.u32("uwTick");
    EXPECT_GT(waited, 100u);
    EXPECT_LT(waited, 110u);
    EXPECT_EQ(m.u32("SystemCoreClock"), 16000000u);
    EXPECT_EQ(m.reg(kRcc + 4) & 0xF, 0u) << "SW and SWS still HSI";
}

TEST(PlatformClock, CrystalPathTo72MHz) {
    Machine m;
    EXPECT_EQ(m.call(kClockTree), kOk);
    EXPECT_EQ(m.writes(kRcc + 4), (V{0x001D0000, 0x001D0400, 0x001D0402}));
    auto cr = m.writes(kRcc);
    ASSERT_EQ(cr.size(), 2u);
    EXPECT_EQ(cr[0] & 0x01050000, 0x00010000u);                              // HSEON alone (no bypass, no PLL)
    EXPECT_EQ(cr[1] & 0x01050000, 0x01010000u);                              // then PLLON
    EXPECT_LT(m.find('W', kRcc + 4, 0x001D0000), m.find('W', kRcc, cr[1]));  // PLL set while off
    EXPECT_EQ(m.writes(kFlashAcr), V{0x12});
    EXPECT_LT(m.find('W', kFlashAcr), m.find('W', kRcc + 4, 0x001D0400));  // wait states first
    EXPECT_EQ(m.u32("out_clock"), 72000000u);
    EXPECT_EQ(m.writes(kSysTick + 4), V{71999});
    EXPECT_EQ(m.writes(0xE000ED23), V{0x00});
    EXPECT_EQ(m.reg(kRcc + 4), 0x001D040Au) << "running on the PLL";
    EXPECT_TRUE(m.warnings.empty()) << joined(m.warnings);
}

class PlatformI2c : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m.call(kClockTree), kOk);
        ASSERT_EQ(m.call(kI2cInit), kOk);
    }
    Machine m;
};

TEST_F(PlatformI2c, InitRegistersAndMspOnce) {
    EXPECT_EQ(m.u32("i2c_msp_calls"), 1u);
    EXPECT_EQ(m.u32("i2c_msp_state"), 0u);  // called while the handle was reset
    EXPECT_EQ(m.reg(kI2c1 + 0x04), 36u);
    EXPECT_EQ(m.reg(kI2c1 + 0x1C), 180u);
    EXPECT_EQ(m.reg(kI2c1 + 0x20), 37u);
    EXPECT_EQ(m.reg(kI2c1 + 0x08), 0x4000u);
    EXPECT_EQ(m.reg(kI2c1), kPe | kAck);
    EXPECT_EQ(m.u32("out_i2c_state"), 0x20u);
    EXPECT_TRUE(m.warnings.empty()) << joined(m.warnings);
    ASSERT_EQ(m.call(kI2cInit), kOk);
    EXPECT_EQ(m.u32("i2c_msp_calls"), 1u);
    auto cr1 = m.writes(kI2c1);
    ASSERT_GE(cr1.size(), 2u);
    EXPECT_EQ(cr1[cr1.size() - 2], kPe);  // PE, then ACK
    EXPECT_EQ(cr1.back(), kPe | kAck);
    EXPECT_TRUE(m.warnings.empty()) << "CCR and TRISE again with PE = 0: " << joined(m.warnings);
}

// Each transfer with the core at 72 MHz and at the 8 MHz reset clock (nine
// times fewer instructions a byte on the bus): an access made too late shows.
TEST(PlatformI2cSpeeds, TransfersOnTheWire) {
    struct Row {
        int id;
        std::vector<std::string> wire;
        int received;
    };
    const Row rows[] = {
        {kWrite2, {"A2+ 04+ 59+"}, 0},
        {kRead1, {"A3+ 40-"}, 1},
        {kRead2, {"A3+ 40+ 41-"}, 2},
        {kRead3, {"A3+ 40+ 41+ 42-"}, 3},
        {kRead5, {"A3+ 40+ 41+ 42+ 43+ 44-"}, 5},
    };
    for (const bool pll : {true, false}) {
        for (const Row& row : rows) {
            SCOPED_TRACE("case " + std::to_string(row.id) + (pll ? " at 72 MHz" : " at 8 MHz"));
            Machine m;
            if (pll) {
                ASSERT_EQ(m.call(kClockTree), kOk);
            }
            ASSERT_EQ(m.call(kI2cInit), kOk);
            EXPECT_EQ(m.call(row.id), kOk);
            EXPECT_EQ(m.wire(), row.wire);
            EXPECT_TRUE(m.warnings.empty()) << joined(m.warnings);
            EXPECT_EQ(m.module.received, row.received);
            EXPECT_EQ(m.u32("out_i2c_state"), 0x20u);
            EXPECT_EQ(m.reg(kI2c1 + 0x18) & 2, 0u) << "the bus is free again";
            if (row.id == kWrite2) {
                EXPECT_EQ(m.module.written, (std::vector<uint8_t>{0x04, 0x59}));
                continue;
            }
            // Only received bytes are stored (the probe fills the buffer with 0xEE).
            auto got = m.bytes("buf", 6);
            for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], i < row.received ? 0x40 + i : 0xEE) << "byte " << i;
        }
    }
}

TEST_F(PlatformI2c, OneByteReadClearsAckFirstAndMasksAddrClearAndStop) {
    EXPECT_EQ(m.call(kRead1), kOk);
    int ack_off = m.find('W', kI2c1, kPe);
    int sr2 = m.find('R', kI2c1 + 0x18, -1, ack_off);
    ASSERT_GE(ack_off, 0);
    EXPECT_GT(sr2, ack_off);
    EXPECT_EQ(m.primask_at_critical, (V{1, 1}));  // ADDR clear, STOP request
    EXPECT_EQ(m.call(kRead1), kOk);               // the next read starts with ACK on again
    EXPECT_EQ(m.wire(), (std::vector<std::string>{"A3+ 40-", "A3+ 41-"}));
}

TEST_F(PlatformI2c, AddressNackStopsClearsAfAndIsReadyAgain) {
    EXPECT_EQ(m.call(kWriteAbsent), kError);
    EXPECT_EQ(m.wire(), std::vector<std::string>{"A4-"});
    EXPECT_EQ(m.reg(kI2c1 + 0x14) & kAf, 0u);
    EXPECT_EQ(m.u32("out_i2c_error"), 0x04u);
    EXPECT_EQ(m.u32("out_i2c_state"), 0x20u);

    EXPECT_EQ(m.call(kReadAbsent), kError);
    EXPECT_EQ(m.bytes("buf", 1)[0], 0xEE);
    int addr = m.find('W', kI2c1 + 0x10, 0xA5);
    EXPECT_LT(m.find('R', kI2c1 + 0x18, -1, addr), 0);  // no SR2 read: ADDR never came
    EXPECT_LT(m.find('R', kI2c1 + 0x10, -1, addr), 0);

    EXPECT_EQ(m.call(kRead1), kOk);
    EXPECT_EQ(m.wire(), (std::vector<std::string>{"A4-", "A5-", "A3+ 40-"}));
    EXPECT_TRUE(m.warnings.empty()) << joined(m.warnings);
}

TEST_F(PlatformI2c, SilentBlockTimesOutWithinItsBound) {
    m.board().i2c1().set_dead(true);
    m.set_u32("uwTick", 0);
    EXPECT_EQ(m.call(kWrite2), kTimeout);
    EXPECT_EQ(m.u32("out_i2c_state"), 0x20u);
    EXPECT_EQ(m.u32("out_i2c_error"), 0x20u);
    EXPECT_GT(m.u32("uwTick"), 100u);
    EXPECT_LT(m.u32("uwTick"), 105u);
    m.set_u32("uwTick", 0);
    EXPECT_EQ(m.call(kRead1), kTimeout);
    EXPECT_EQ(m.bytes("buf", 1)[0], 0xEE);
    EXPECT_GT(m.u32("uwTick"), 1000u);
    EXPECT_LT(m.u32("uwTick"), 1005u);
    EXPECT_TRUE(m.wire().empty());
}

TEST_F(PlatformI2c, BusyBusOrHandleGivesBusyWithoutTouchingTheBus) {
    m.board().set_i2c_stuck(true);
    EXPECT_EQ(m.call(kWrite2), kBusy);
    EXPECT_TRUE(m.wire().empty());
    EXPECT_EQ(m.u32("out_i2c_state"), 0x20u);
    m.board().set_i2c_stuck(false);
    EXPECT_EQ(m.call(kWriteBusyHandle), kBusy);
    EXPECT_TRUE(m.wire().empty());
}

TEST_F(PlatformI2c, EventInterruptOnlySilencesTheBlock) {
    m.set_reg(kI2c1 + 0x04, 36 | 0x700);  // ITERREN, ITEVTEN, ITBUFEN
    m.call(kEventIrq);
    EXPECT_EQ(m.reg(kI2c1 + 0x04), 36u | 0x100);
    for (uint32_t off : {0x10u, 0x14u, 0x18u}) EXPECT_LT(m.find('R', kI2c1 + off), 0);
}

TEST(PlatformUart, InitSendAndTimeout) {
    Machine m;
    ASSERT_EQ(m.call(kClockTree), kOk);
    EXPECT_EQ(m.call(kUartInit), kOk);
    EXPECT_EQ(m.u32("uart_msp_calls"), 1u);
    EXPECT_EQ(m.u32("uart_msp_state"), 0u);
    EXPECT_EQ(m.reg(kUsart2 + 8), 0x138u);  // 36 MHz / 115200 = 312.5, rounded down
    EXPECT_EQ(m.reg(kUsart2 + 0xC), 0x200Cu);
    EXPECT_LT(m.find('W', kUsart2 + 8), m.find('W', kUsart2 + 0xC, 0x200C));  // UE last
    EXPECT_EQ(m.call(kUartSend), kOk);
    EXPECT_EQ(m.uart_out, "hi\n");
    // Each byte goes into DR only after an SR read showed TXE; after the last
    // one the call returns only once an SR read showed TC.
    std::vector<Access> usart;
    for (const auto& a : m.log)
        if (a.addr == kUsart2 || a.addr == kUsart2 + 4) usart.push_back(a);
    int bytes = 0;
    for (size_t i = 0; i < usart.size(); ++i) {
        if (usart[i].rw != 'W') continue;
        ++bytes;
        ASSERT_GT(i, 0u);
        EXPECT_EQ(usart[i - 1].rw, 'R') << "byte " << bytes;
        EXPECT_NE(usart[i - 1].value & 0x80, 0u) << "byte " << bytes << " written without TXE";
    }
    EXPECT_EQ(bytes, 3);
    ASSERT_FALSE(usart.empty());
    EXPECT_EQ(usart.back().rw, 'R');
    EXPECT_EQ(usart.back().addr, kUsart2);
    EXPECT_NE(usart.back().value & 0x40, 0u) << "returned before TC";
    // USART2's clock off: its registers read 0, TXE never shows.
    const uint32_t apb1 = m.reg(kRcc + 0x1C);
    m.set_reg(kRcc + 0x1C, apb1 & ~(1u << 17));
    m.set_u32("uwTick", 0);
    EXPECT_EQ(m.call(kUartSend), kTimeout);
    EXPECT_GE(m.u32("uwTick"), 6u);
    EXPECT_LT(m.u32("uwTick"), 9u);
    m.set_reg(kRcc + 0x1C, apb1);
    EXPECT_EQ(m.call(kUartSend), kOk);  // ready again
    EXPECT_EQ(m.uart_out, "hi\nhi\n");
}

// The settings are taken when the call starts: what was checked is what is
// programmed, even when the MSP callback rewrites the handle's Init.
TEST(PlatformInit, SettingsAreTakenBeforeTheMspCallback) {
    Machine m;
    ASSERT_EQ(m.call(kClockTree), kOk);
    m.set_u32("msp_changes_init", 1);
    ASSERT_EQ(m.call(kI2cInit), kOk);
    EXPECT_EQ(m.reg(kI2c1 + 0x08), 0x4000u);  // own address 0, not 0x42
    ASSERT_EQ(m.call(kUartInit), kOk);
    EXPECT_EQ(m.reg(kUsart2 + 0x10), 0u);  // one stop bit, not two (0x2000)
}

TEST(PlatformGpio, BoardPinsAndPullUpBeforeMode) {
    Machine m;
    m.module.int_high = false;  // the module pulls INT low
    m.board().attach_module(&m.module);
    EXPECT_EQ(m.call(kGpio), 0);
    EXPECT_EQ(m.reg(kGpioB + 4), 0x444444FFu);  // PB8, PB9 AF open-drain 50 MHz
    EXPECT_EQ(m.reg(kGpioC + 4), 0x44444484u);  // PC9 input with pull
    EXPECT_EQ(m.reg(kGpioA), 0x44444B44u);      // PA2 AF push-pull, PA3 floating
    int bsrr = m.find('W', kGpioC + 0x10, 0x200);
    ASSERT_GE(bsrr, 0);
    EXPECT_LT(bsrr, m.find('W', kGpioC + 4, 0x44444484));
    m.module.int_high = true;
    m.board().attach_module(&m.module);
    EXPECT_EQ(m.call(kGpio), 1);
}

TEST(PlatformNvic, PriorityBytesEnablesAndDelay) {
    Machine m;
    m.call(kNvic);
    EXPECT_EQ(m.reg(0xE000E41F, 1), 0x10u);  // IRQ 31 at 1
    EXPECT_EQ(m.reg(0xE000E420, 1), 0x20u);  // IRQ 32 at 2
    EXPECT_EQ(m.writes(0xE000E100), V{0x80000000});
    EXPECT_EQ(m.writes(0xE000E104), V{0x1});
    EXPECT_EQ(m.writes(0xE000ED22), V{0xF0});  // PendSV
    for (const auto& a : m.log) EXPECT_FALSE(a.rw == 'W' && a.addr >= 0xE000ED14 && a.addr < 0xE000ED18);
    EXPECT_EQ(m.call(kDelay10), 11);
}

}  // namespace
