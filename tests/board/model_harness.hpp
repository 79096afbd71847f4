// Runs one peripheral model in time without a CPU: register accesses happen at
// `now`, the model's own events fire in order as time moves on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "soc/i2c_target.hpp"
#include "soc/peripheral.hpp"

namespace boardtest {

struct FixedClocks final : board::ClockTree {
    std::uint32_t sysclk = 72'000'000, hclk = 72'000'000, pclk1 = 36'000'000, pclk2 = 72'000'000;
    std::uint32_t sysclk_hz() const override { return sysclk; }
    std::uint32_t hclk_hz() const override { return hclk; }
    std::uint32_t pclk1_hz() const override { return pclk1; }
    std::uint32_t pclk2_hz() const override { return pclk2; }
};

class Harness {
public:
    Harness(board::Peripheral& model, board::BusTime& time) : time(time), model_(model) {}
    board::BusTime& time;

    std::uint32_t read(std::uint32_t offset) { return model_.read(offset); }
    void write(std::uint32_t offset, std::uint32_t value) { model_.write(offset, value); }
    void set(std::uint32_t offset, std::uint32_t bits) { write(offset, read(offset) | bits); }
    void clear(std::uint32_t offset, std::uint32_t bits) { write(offset, read(offset) & ~bits); }

    void advance_ns(std::int64_t d) {
        const std::int64_t target = time.ns + d;
        while (model_.next_event_ns() <= target) {
            time.ns = model_.next_event_ns();
            model_.fire(time.ns);
        }
        time.ns = target;
    }
    // Polls like firmware does, 1 us between reads; false when the bound ran out.
    bool poll(std::uint32_t offset, std::uint32_t mask, std::int64_t bound_ns = 5'000'000) {
        for (std::int64_t waited = 0; waited <= bound_ns; waited += 1000) {
            if (read(offset) & mask) return true;
            advance_ns(1000);
        }
        return false;
    }
    bool poll_clear(std::uint32_t offset, std::uint32_t mask, std::int64_t bound_ns = 5'000'000) {
        for (std::int64_t waited = 0; waited <= bound_ns; waited += 1000) {
            if (!(read(offset) & mask)) return true;
            advance_ns(1000);
        }
        return false;
    }

private:
    board::Peripheral& model_;
};

// A target that logs what it saw: "S A2 04 23 P", reads answered from `data`.
class RecordingTarget final : public board::I2cTarget {
public:
    bool present = true;
    std::vector<std::uint8_t> data{0x58};
    std::string log;
    int reads = 0;

    void start() override {
        log += log.empty() ? "S" : " S";
        sending_ = false;
    }
    bool address(std::uint8_t a) override {
        append(a);
        sending_ = present && (a & 1);
        return present;
    }
    bool write_byte(std::uint8_t b) override {
        append(b);
        return true;
    }
    std::uint8_t read_byte(bool ack) override {
        const std::uint8_t v = data[static_cast<std::size_t>(reads) % data.size()];
        ++reads;
        append(v);
        if (!ack) sending_ = false;
        return v;
    }
    void stop() override {
        log += " P";
        sending_ = false;
    }
    // A transmitter keeps the next byte on SDA until the master's NACK.
    std::optional<std::uint8_t> byte_on_sda() override {
        if (!sending_) return std::nullopt;
        return data[static_cast<std::size_t>(reads) % data.size()];
    }

private:
    bool sending_ = false;
    void append(std::uint8_t b) {
        char text[4];
        std::snprintf(text, sizeof text, " %02X", b);
        log += text;
    }
};

}  // namespace boardtest
