// The platform layer on a Cortex-M3 (Unicorn) against small register models
// written from RM0008: register values, write order, the I2C v1 master
// sequences, time-outs, status codes. The probe image (probe_image.cpp)
// links the real platform sources; each test starts a fresh machine.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kFlash = 0x08000000, kRam = 0x20000000, kExit = 0x08F00000;
constexpr uint32_t kRcc = 0x40021000, kFlashAcr = 0x40022000, kI2c1 = 0x40005400, kUsart2 = 0x40004400;
constexpr uint32_t kGpioA = 0x40010800, kGpioB = 0x40010C00, kGpioC = 0x40011000;
constexpr uint32_t kSysTick = 0xE000E010, kAircr = 0xE000ED0C;

// Probe cases (probe_entry's switch).
enum Case : int {
    kInitData = 0, kHalInit, kClockTree, kI2cInit, kWrite2, kRead1, kRead2, kRead3, kRead5, kWriteAbsent,
    kReadAbsent, kWriteBusyHandle, kEventIrq, kUartInit, kUartSend, kGpio, kNvic, kDelay10
};

// SR1/CR1 bits of the I2C block, as the model sees them.
constexpr uint32_t kPe = 1u << 0, kStart = 1u << 8, kStop = 1u << 9, kAck = 1u << 10, kPos = 1u << 11;
constexpr uint32_t kSwrst = 1u << 15, kAf = 1u << 10;

// One I2C1 block with a slave at 0x51 that sends 0x40, 0x41, ... A byte on
// the wire takes `byte_time` register accesses, so an access made too late
// shows. The model records the wire ("S A3+ 40- P") and rule violations.
struct I2cModel {
    bool dead = false;        // reads 0, ignores writes (QEMU)
    bool busy_stuck = false;  // another master holds the bus
    int byte_time = 3;
    uint8_t slave = 0x51;

    uint32_t cr1 = 0, cr2 = 0, oar1 = 0, oar2 = 0, ccr = 0, trise = 2;
    bool sb = false, addr = false, btf = false, rxne = false, txe = false, af = false;
    bool msl = false, busy = false, tra = false, sr1_read = false, stop_pending = false;
    enum class Phase { idle, addressed, tx, rx } phase = Phase::idle;
    int countdown = -1;
    bool pos_ack = false, last_nack = false;
    bool rx_shift_full = false, tx_shift_busy = false, tx_dr_full = false;
    uint8_t rx_shift = 0, dr = 0, tx_shift = 0, tx_dr = 0, next_rx = 0x40;
    int rx_clocked = 0;
    std::vector<uint8_t> written;
    std::string wire;
    std::vector<std::string> violations;
    std::vector<uint32_t> primask_at_critical;  // at ADDR clear and at each new STOP request
    uc_engine *uc = nullptr;

    uint32_t primask() const {
        uint32_t v = 0;
        uc_reg_read(uc, UC_ARM_REG_PRIMASK, &v);
        return v;
    }
    void byte(uint8_t b, bool ack) {
        char s[8];
        std::snprintf(s, sizeof s, "%02X%c ", b, ack ? '+' : '-');
        wire += s;
    }
    void stop() {
        wire += "P ";
        busy = msl = tra = stop_pending = false;
        cr1 &= ~kStop;
        if (phase != Phase::rx) phase = Phase::idle;
    }
    void start_rx_byte() {
        countdown = byte_time;
        pos_ack = cr1 & kAck;  // with POS the ACK bit set now decides this byte
    }
    void reset_block() {
        I2cModel fresh;
        fresh.dead = dead;
        fresh.busy_stuck = busy_stuck;
        fresh.byte_time = byte_time;
        fresh.uc = uc;
        fresh.wire = wire;
        fresh.violations = violations;
        *this = fresh;
    }
    void bus_step() {
        if (countdown < 0 || --countdown > 0) return;
        countdown = -1;
        if (phase == Phase::rx) {
            bool ack = (cr1 & kPos) ? pos_ack : (cr1 & kAck) != 0;
            uint8_t b = next_rx++;
            ++rx_clocked;
            byte(b, ack);
            last_nack = !ack;
            if (rxne) {
                rx_shift = b;
                rx_shift_full = btf = true;  // SCL held until DR is read
            } else {
                dr = b;
                rxne = true;
            }
            if (!ack) {
                if (stop_pending) stop();
                else if (!rx_shift_full) violations.push_back("last byte NACKed without STOP: the master goes on");
            } else if (!rx_shift_full) {
                if (stop_pending) violations.push_back("STOP after an acknowledged byte");
                if (stop_pending) stop();
                else start_rx_byte();
            }
        } else if (phase == Phase::tx) {
            byte(tx_shift, true);
            written.push_back(tx_shift);
            if (tx_dr_full) {
                tx_shift = tx_dr;
                tx_dr_full = false;
                txe = true;
                countdown = byte_time;
            } else {
                tx_shift_busy = false;
                btf = true;
                if (stop_pending) stop();
            }
        }
    }
    uint32_t read(uint32_t off) {
        if (dead) return 0;
        bus_step();
        switch (off) {
        case 0x00: return cr1;
        case 0x04: return cr2;
        case 0x08: return oar1;
        case 0x0C: return oar2;
        case 0x10: return read_dr();
        case 0x14:
            sr1_read = true;
            return (sb ? 1u : 0) | (addr ? 2u : 0) | (btf ? 4u : 0) | (rxne ? 0x40u : 0) | (txe ? 0x80u : 0) |
                   (af ? kAf : 0);
        case 0x18: {
            uint32_t v = (msl ? 1u : 0) | (busy || busy_stuck ? 2u : 0) | (tra ? 4u : 0);
            if (addr && sr1_read) {
                addr = false;
                primask_at_critical.push_back(primask());
                if (tra) {
                    phase = Phase::tx;
                    txe = true;
                } else {
                    phase = Phase::rx;
                    start_rx_byte();
                }
            }
            return v;
        }
        case 0x1C: return ccr;
        case 0x20: return trise;
        default: return 0;
        }
    }
    uint8_t read_dr() {
        if (phase != Phase::rx || !rxne) violations.push_back("DR read with nothing received");
        uint8_t v = dr;
        rxne = false;
        if (rx_shift_full) {
            dr = rx_shift;
            rx_shift_full = btf = false;
            rxne = true;
            if (!last_nack) start_rx_byte();
            else if (stop_pending && busy) stop();
        }
        return v;
    }
    void write(uint32_t off, uint32_t v) {
        if (dead) return;
        bus_step();
        switch (off) {
        case 0x00: write_cr1(v); return;
        case 0x04: cr2 = v; return;
        case 0x08: oar1 = v; return;
        case 0x0C: oar2 = v; return;
        case 0x10: write_dr(v); return;
        case 0x14:
            if ((v & kAf) == 0) af = false;  // rc_w0
            return;
        case 0x1C:
            if (cr1 & kPe) violations.push_back("CCR written with PE set");
            ccr = v;
            return;
        case 0x20:
            if (cr1 & kPe) violations.push_back("TRISE written with PE set");
            trise = v;
            return;
        }
    }
    void write_cr1(uint32_t v) {
        if (v & kSwrst) {
            reset_block();
            cr1 = v;
            return;
        }
        if (stop_pending && (v & kStop)) violations.push_back("CR1 written while its STOP is pending");
        bool new_stop = (v & kStop) && !stop_pending;
        cr1 = v;
        if ((v & kPe) == 0) {
            sb = addr = btf = rxne = txe = af = msl = busy = tra = stop_pending = false;
            phase = Phase::idle;
            countdown = -1;
            cr1 &= ~(kAck | kPos);
            return;
        }
        if ((v & kStart) && !busy && !busy_stuck) {
            sb = msl = busy = true;
            sr1_read = false;
            cr1 &= ~kStart;
            phase = Phase::idle;
            wire += "S ";
        }
        if (new_stop) {
            primask_at_critical.push_back(primask());
            stop_pending = true;
            bool idle_rx = phase == Phase::rx && countdown < 0 && (rx_shift_full ? last_nack : !rxne || last_nack);
            if (!msl) {
                cr1 &= ~kStop;
                stop_pending = false;
            } else if (phase == Phase::addressed || phase == Phase::idle || (phase == Phase::tx && !tx_shift_busy) ||
                       idle_rx) {
                stop();
            }
        }
    }
    void write_dr(uint32_t v) {
        if (sb) {
            if (!sr1_read) violations.push_back("address written without reading SR1 after SB");
            sb = sr1_read = false;
            tra = (v & 1) == 0;
            bool ack = (v >> 1) == slave;
            byte(static_cast<uint8_t>(v), ack);
            (ack ? addr : af) = true;
            phase = Phase::addressed;
        } else if (phase == Phase::tx) {
            if (!tx_shift_busy) {
                tx_shift = static_cast<uint8_t>(v);
                tx_shift_busy = true;
                btf = false;
                countdown = byte_time;
            } else if (!tx_dr_full) {
                tx_dr = static_cast<uint8_t>(v);
                tx_dr_full = true;
                txe = false;
            } else {
                violations.push_back("DR overwritten while transmitting");
            }
        } else {
            violations.push_back("DR written outside a transmission");
        }
    }
};

struct Access {
    char rw;
    uint32_t addr;
    uint32_t value;
};

class Machine {
public:
    Machine() : flash_(0x01000000), ram_(0x5000) {
        load_symbols();
        std::ifstream f(PROBE_BIN, std::ios::binary);
        std::vector<char> image((std::istreambuf_iterator<char>(f)), {});
        EXPECT_FALSE(image.empty()) << PROBE_BIN;
        std::copy(image.begin(), image.end(), flash_.begin());
        EXPECT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), UC_ERR_OK);
        EXPECT_EQ(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), UC_ERR_OK);
        uc_mem_map_ptr(uc_, kFlash, flash_.size(), UC_PROT_ALL, flash_.data());
        uc_mem_map_ptr(uc_, kRam, ram_.size(), UC_PROT_ALL, ram_.data());
        uc_mmio_map(uc_, 0x40000000, 0x24000, &Machine::periph_read, this, &Machine::periph_write, this);
        uc_mmio_map(uc_, 0xE000E000, 0x1000, &Machine::scs_read, this, &Machine::scs_write, this);
        uc_hook hook;
        uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(&Machine::block_hook), this, 1, 0);
        i2c.uc = uc_;
        // Reset values that matter.
        store(kRcc, 4, 0x00000083);
        store(kFlashAcr, 4, 0x30);
        for (uint32_t port : {kGpioA, kGpioB, kGpioC}) {
            store(port, 4, 0x44444444);
            store(port + 4, 4, 0x44444444);
        }
        call(kInitData);
    }
    ~Machine() { uc_close(uc_); }
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    int call(int id) {
        log.clear();
        uint32_t sp = kRam + 0x2000, lr = kExit | 1, r0 = static_cast<uint32_t>(id);
        uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
        uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
        uc_reg_write(uc_, UC_ARM_REG_R0, &r0);
        EXPECT_EQ(uc_emu_start(uc_, symbol("probe_entry") | 1, kExit, 0, 0), UC_ERR_OK) << "case " << id;
        uint32_t pc = 0;
        uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
        EXPECT_EQ(pc, kExit) << "case " << id << " did not return";
        uc_reg_read(uc_, UC_ARM_REG_R0, &r0);
        return static_cast<int>(r0);
    }
    uint32_t u32(const std::string &name) const {
        uint32_t v = 0;
        uc_mem_read(uc_, symbol(name), &v, 4);
        return v;
    }
    void set_u32(const std::string &name, uint32_t v) { uc_mem_write(uc_, symbol(name), &v, 4); }
    std::vector<uint8_t> bytes(const std::string &name, size_t n) const {
        std::vector<uint8_t> v(n);
        uc_mem_read(uc_, symbol(name), v.data(), n);
        return v;
    }
    uint32_t reg(uint32_t addr, unsigned size = 4) const {
        uint32_t v = 0;
        for (unsigned i = 0; i < size; ++i) {
            auto it = backing_.find(addr + i);
            v |= static_cast<uint32_t>(it == backing_.end() ? 0 : it->second) << (8 * i);
        }
        return v;
    }
    void store(uint32_t addr, unsigned size, uint32_t v) {
        for (unsigned i = 0; i < size; ++i) backing_[addr + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    std::vector<uint32_t> writes(uint32_t addr) const {
        std::vector<uint32_t> w;
        for (const auto &a : log)
            if (a.rw == 'W' && a.addr == addr) w.push_back(a.value);
        return w;
    }
    // Position of the first matching access at or after `from`, -1 if none.
    int find(char rw, uint32_t addr, int64_t value = -1, int from = 0) const {
        for (size_t i = static_cast<size_t>(from); i < log.size(); ++i)
            if (log[i].rw == rw && log[i].addr == addr && (value < 0 || log[i].value == value)) return static_cast<int>(i);
        return -1;
    }

    I2cModel i2c;
    bool crystal = true;
    bool uart_stuck = false;
    std::string uart_out;
    std::vector<Access> log;

private:
    static uint64_t periph_read(uc_engine *, uint64_t off, unsigned size, void *self) {
        return static_cast<Machine *>(self)->on_read(0x40000000 + static_cast<uint32_t>(off), size);
    }
    static void periph_write(uc_engine *, uint64_t off, unsigned size, uint64_t v, void *self) {
        static_cast<Machine *>(self)->on_write(0x40000000 + static_cast<uint32_t>(off), size, static_cast<uint32_t>(v));
    }
    static uint64_t scs_read(uc_engine *, uint64_t off, unsigned size, void *self) {
        return static_cast<Machine *>(self)->on_read(0xE000E000 + static_cast<uint32_t>(off), size);
    }
    static void scs_write(uc_engine *, uint64_t off, unsigned size, uint64_t v, void *self) {
        static_cast<Machine *>(self)->on_write(0xE000E000 + static_cast<uint32_t>(off), size, static_cast<uint32_t>(v));
    }
    // The 1 ms tick: one every 50 translated blocks run.
    static void block_hook(uc_engine *uc, uint64_t, uint32_t, void *self) {
        auto *m = static_cast<Machine *>(self);
        if (++m->blocks_ % 50 != 0) return;
        uint32_t t = 0;
        uc_mem_read(uc, m->symbol("uwTick"), &t, 4);
        ++t;
        uc_mem_write(uc, m->symbol("uwTick"), &t, 4);
    }

    uint32_t on_read(uint32_t a, unsigned size) {
        uint32_t v;
        if (a >= kI2c1 && a < kI2c1 + 0x24) {
            v = i2c.read(a - kI2c1);
        } else if (a == kRcc) {  // ready flags follow the enables (HSERDY only with a crystal)
            uint32_t cr = reg(a);
            v = (cr & ~0x02020002u) | 0x2u | ((cr & (1u << 16)) && crystal ? 1u << 17 : 0) |
                ((cr & (1u << 24)) ? 1u << 25 : 0);
        } else if (a == kRcc + 4) {  // SWS follows SW once the source is ready
            uint32_t cfgr = reg(a), sw = cfgr & 3;
            bool ready = sw != 2 || (reg(kRcc) & (1u << 24));
            v = (cfgr & ~0xCu) | (ready ? sw << 2 : 0);
        } else if (a == kFlashAcr) {  // PRFTBS follows PRFTBE
            v = (reg(a) & ~0x20u) | ((reg(a) & 0x10) ? 0x20 : 0);
        } else if (a == kUsart2) {  // SR: TXE, TC
            v = uart_stuck ? 0 : uart_busy_ ? 0x80 : 0xC0;
            uart_busy_ = false;
        } else if (a == kAircr) {
            v = (reg(a) & 0xFFFF) | 0xFA050000;
        } else {
            v = reg(a, size);
        }
        log.push_back({'R', a, v});
        return v;
    }
    void on_write(uint32_t a, unsigned size, uint32_t v) {
        log.push_back({'W', a, v});
        if (a >= kI2c1 && a < kI2c1 + 0x24) {
            i2c.write(a - kI2c1, v);
        } else if (a == kUsart2 + 4) {
            uart_out += static_cast<char>(v);
            uart_busy_ = true;
        } else {
            store(a, size, v);
        }
    }
    void load_symbols() {
        std::ifstream f(PROBE_SYMBOLS);
        std::string line;
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string addr, type, name;
            if (in >> addr >> type >> name) symbols_[name] = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
        }
        EXPECT_TRUE(symbols_.count("probe_entry")) << PROBE_SYMBOLS;
    }
    uint32_t symbol(const std::string &name) const {
        auto it = symbols_.find(name);
        return it == symbols_.end() ? 0 : it->second;
    }

    uc_engine *uc_ = nullptr;
    std::vector<uint8_t> flash_, ram_;
    std::map<uint32_t, uint8_t> backing_;
    std::map<std::string, uint32_t> symbols_;
    uint64_t blocks_ = 0;
    bool uart_busy_ = false;
};

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v) s += x + "; ";
    return s;
}

using V = std::vector<uint32_t>;
constexpr int kOk = 0, kError = 1, kBusy = 2, kTimeout = 3;

TEST(PlatformInit, PrefetchGroupingTickThenMsp) {
    Machine m;
    EXPECT_EQ(m.call(kHalInit), kOk);
    EXPECT_EQ(m.writes(kFlashAcr), V{0x10});
    EXPECT_EQ(m.writes(kAircr), V{0x05FA0300});
    EXPECT_EQ(m.writes(kSysTick + 4), V{15999});  // 1 ms at the assumed 16 MHz
    EXPECT_EQ(m.writes(0xE000ED23), V{0x00});      // SysTick priority byte
    EXPECT_EQ(m.writes(kSysTick), V{0x7});
    // Prefetch, then grouping, then the tick (reload before enable), then HAL_MspInit.
    EXPECT_LT(m.find('W', kFlashAcr), m.find('W', kAircr));
    EXPECT_LT(m.find('W', kAircr), m.find('W', kSysTick + 4));
    EXPECT_LT(m.find('W', kSysTick + 4), m.find('W', kSysTick));
    EXPECT_EQ(m.u32("msp_calls"), 1u);
    EXPECT_GT(m.find('R', kSysTick, -1), m.find('W', kSysTick));
    EXPECT_EQ(m.u32("msp_systick_ctrl"), 0x7u);  // the tick already ran when HAL_MspInit was called
}

TEST(PlatformClock, NoCrystalTimesOutAndStaysOnHsi) {
    Machine m;
    m.crystal = false;
    EXPECT_EQ(m.call(kClockTree), kTimeout);
    EXPECT_TRUE(m.writes(kRcc + 4).empty());  // PLL and SW untouched
    EXPECT_TRUE(m.writes(kFlashAcr).empty());
    uint32_t waited = m.u32("uwTick");
    EXPECT_GT(waited, 100u);
    EXPECT_LT(waited, 110u);
    EXPECT_EQ(m.u32("SystemCoreClock"), 16000000u);
}

TEST(PlatformClock, CrystalPathTo72MHz) {
    Machine m;
    EXPECT_EQ(m.call(kClockTree), kOk);
    EXPECT_EQ(m.writes(kRcc + 4), (V{0x001D0000, 0x001D0400, 0x001D0402}));
    auto cr = m.writes(kRcc);
    ASSERT_EQ(cr.size(), 2u);
    EXPECT_EQ(cr[0] & 0x01050000, 0x00010000u);  // HSEON alone (no bypass, no PLL)
    EXPECT_EQ(cr[1] & 0x01050000, 0x01010000u);  // then PLLON
    EXPECT_LT(m.find('W', kRcc + 4, 0x001D0000), m.find('W', kRcc, cr[1]));  // PLL set while off
    EXPECT_EQ(m.writes(kFlashAcr), V{0x12});
    EXPECT_LT(m.find('W', kFlashAcr), m.find('W', kRcc + 4, 0x001D0400));  // wait states first
    EXPECT_EQ(m.u32("out_clock"), 72000000u);
    EXPECT_EQ(m.writes(kSysTick + 4), V{71999});
    EXPECT_EQ(m.writes(0xE000ED23), V{0x00});
}

class PlatformI2c : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m.call(kClockTree), kOk);
        ASSERT_EQ(m.call(kI2cInit), kOk);
        m.i2c.wire.clear();
    }
    Machine m;
};

TEST_F(PlatformI2c, InitRegistersAndMspOnce) {
    EXPECT_EQ(m.u32("i2c_msp_calls"), 1u);
    EXPECT_EQ(m.u32("i2c_msp_state"), 0u);  // called while the handle was reset
    EXPECT_EQ(m.i2c.cr2, 36u);
    EXPECT_EQ(m.i2c.ccr, 180u);
    EXPECT_EQ(m.i2c.trise, 37u);
    EXPECT_EQ(m.i2c.oar1, 0x4000u);
    EXPECT_EQ(m.i2c.cr1, kPe | kAck);
    EXPECT_EQ(m.u32("out_i2c_state"), 0x20u);
    EXPECT_TRUE(m.i2c.violations.empty()) << joined(m.i2c.violations);
    ASSERT_EQ(m.call(kI2cInit), kOk);
    EXPECT_EQ(m.u32("i2c_msp_calls"), 1u);
    auto cr1 = m.writes(kI2c1);
    ASSERT_GE(cr1.size(), 2u);
    EXPECT_EQ(cr1[cr1.size() - 2], kPe);  // PE, then ACK
    EXPECT_EQ(cr1.back(), kPe | kAck);
}

// Each transfer at several bus speeds (register accesses per byte).
TEST_F(PlatformI2c, TransfersOnTheWire) {
    struct Row {
        int id;
        const char *wire;
        int received;
    };
    const Row rows[] = {
        {kWrite2, "S A2+ 04+ 59+ P ", 0},
        {kRead1, "S A3+ 40- P ", 1},
        {kRead2, "S A3+ 40+ 41- P ", 2},
        {kRead3, "S A3+ 40+ 41+ 42- P ", 3},
        {kRead5, "S A3+ 40+ 41+ 42+ 43+ 44- P ", 5},
    };
    for (int byte_time : {3, 6, 40}) {
        for (const Row &row : rows) {
            SCOPED_TRACE("case " + std::to_string(row.id) + " byte time " + std::to_string(byte_time));
            I2cModel fresh;
            fresh.byte_time = byte_time;
            fresh.uc = m.i2c.uc;
            fresh.cr1 = kPe | kAck;
            m.i2c = fresh;
            EXPECT_EQ(m.call(row.id), kOk);
            EXPECT_EQ(m.i2c.wire, row.wire);
            EXPECT_TRUE(m.i2c.violations.empty()) << joined(m.i2c.violations);
            EXPECT_EQ(m.i2c.rx_clocked, row.received);
            EXPECT_EQ(m.u32("out_i2c_state"), 0x20u);
            if (row.id == kWrite2) {
                EXPECT_EQ(m.i2c.written, (std::vector<uint8_t>{0x04, 0x59}));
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
    EXPECT_EQ(m.i2c.primask_at_critical, (V{1, 1}));  // ADDR clear, STOP request
    EXPECT_EQ(m.call(kRead1), kOk);  // the next read starts with ACK on again
    EXPECT_EQ(m.i2c.wire, "S A3+ 40- P S A3+ 41- P ");
}

TEST_F(PlatformI2c, AddressNackStopsClearsAfAndIsReadyAgain) {
    EXPECT_EQ(m.call(kWriteAbsent), kError);
    EXPECT_EQ(m.i2c.wire, "S A4- P ");
    EXPECT_FALSE(m.i2c.af);
    EXPECT_EQ(m.u32("out_i2c_error"), 0x04u);
    EXPECT_EQ(m.u32("out_i2c_state"), 0x20u);

    EXPECT_EQ(m.call(kReadAbsent), kError);
    EXPECT_EQ(m.bytes("buf", 1)[0], 0xEE);
    int addr = m.find('W', kI2c1 + 0x10, 0xA5);
    EXPECT_LT(m.find('R', kI2c1 + 0x18, -1, addr), 0);  // no SR2 read: ADDR never came
    EXPECT_LT(m.find('R', kI2c1 + 0x10, -1, addr), 0);

    EXPECT_EQ(m.call(kRead1), kOk);
    EXPECT_EQ(m.i2c.wire, "S A4- P S A5- P S A3+ 40- P ");
    EXPECT_TRUE(m.i2c.violations.empty()) << joined(m.i2c.violations);
}

TEST_F(PlatformI2c, SilentBlockTimesOutWithinItsBound) {
    m.i2c.dead = true;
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
}

TEST_F(PlatformI2c, BusyBusOrHandleGivesBusyWithoutTouchingTheBus) {
    m.i2c.busy_stuck = true;
    EXPECT_EQ(m.call(kWrite2), kBusy);
    EXPECT_EQ(m.i2c.wire, "");
    EXPECT_EQ(m.u32("out_i2c_state"), 0x20u);
    m.i2c.busy_stuck = false;
    EXPECT_EQ(m.call(kWriteBusyHandle), kBusy);
    EXPECT_EQ(m.i2c.wire, "");
}

TEST_F(PlatformI2c, EventInterruptOnlySilencesTheBlock) {
    m.i2c.cr2 = 36 | 0x700;  // ITERREN, ITEVTEN, ITBUFEN
    m.call(kEventIrq);
    EXPECT_EQ(m.i2c.cr2, 36u | 0x100);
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
    for (const auto &a : m.log)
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
    m.uart_stuck = true;
    m.set_u32("uwTick", 0);
    EXPECT_EQ(m.call(kUartSend), kTimeout);
    EXPECT_GE(m.u32("uwTick"), 6u);
    EXPECT_LT(m.u32("uwTick"), 9u);
    m.uart_stuck = false;
    EXPECT_EQ(m.call(kUartSend), kOk);  // ready again
    EXPECT_EQ(m.uart_out, "hi\nhi\n");
}

TEST(PlatformGpio, BoardPinsAndPullUpBeforeMode) {
    Machine m;
    EXPECT_EQ(m.call(kGpio), 0);
    EXPECT_EQ(m.reg(kGpioB + 4), 0x444444FFu);  // PB8, PB9 AF open-drain 50 MHz
    EXPECT_EQ(m.reg(kGpioC + 4), 0x44444484u);  // PC9 input with pull
    EXPECT_EQ(m.reg(kGpioA), 0x44444B44u);      // PA2 AF push-pull, PA3 floating
    int bsrr = m.find('W', kGpioC + 0x10, 0x200);
    ASSERT_GE(bsrr, 0);
    EXPECT_LT(bsrr, m.find('W', kGpioC + 4, 0x44444484));
    m.store(kGpioC + 8, 4, 0x200);
    EXPECT_EQ(m.call(kGpio), 1);
}

TEST(PlatformNvic, PriorityBytesEnablesAndDelay) {
    Machine m;
    ASSERT_EQ(m.call(kHalInit), kOk);
    m.call(kNvic);
    EXPECT_EQ(m.reg(0xE000E41F, 1), 0x10u);  // IRQ 31 at 1
    EXPECT_EQ(m.reg(0xE000E420, 1), 0x20u);  // IRQ 32 at 2
    EXPECT_EQ(m.writes(0xE000E100), V{0x80000000});
    EXPECT_EQ(m.writes(0xE000E104), V{0x1});
    EXPECT_EQ(m.writes(0xE000ED22), V{0xF0});  // PendSV
    for (const auto &a : m.log) EXPECT_FALSE(a.rw == 'W' && a.addr >= 0xE000ED14 && a.addr < 0xE000ED18);
    EXPECT_EQ(m.call(kDelay10), 11);
}

}  // namespace
