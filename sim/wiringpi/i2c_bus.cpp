// The Pi's I2C bus: handles and transfers, bit time by bit time.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "simulated_pi.hpp"

namespace wiringpisim {

// A handle is a memfd of its own: a real descriptor that close() ends, and
// whose inode tells it apart from whatever later gets the same number.
// Failures come in the order of the real library's two steps: opening the
// bus device, then selecting the address on it.
int SimulatedPi::i2c_setup(int address, I2cSetupStep& failed) {
    failed = I2cSetupStep::Open;
    if (settings_.no_i2c) {
        errno = ENOENT;   // I2C not enabled: there is no /dev/i2c-1
        return -1;
    }
    const int fd = memfd_create("i2c-1", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (address < 0 || address > 0x7F) {
        ::close(fd);
        failed = I2cSetupStep::Select;
        errno = EINVAL;
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    handles_[fd] = Handle{st.st_dev, st.st_ino, static_cast<std::uint8_t>(address)};
    return fd;
}

std::optional<std::uint8_t> SimulatedPi::handle_address(int fd) const {
    const auto it = handles_.find(fd);
    if (it == handles_.end()) return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_dev != it->second.dev || st.st_ino != it->second.ino) return std::nullopt;
    return it->second.address;
}

bool SimulatedPi::i2c_transfer(int fd, std::span<const std::uint8_t> out, std::span<std::uint8_t> in,
                               const SigintHold& hold) {
    const auto address = handle_address(fd);
    if (!address) {
        errno = EBADF;   // no bus access at all, as ioctl on a bad descriptor
        return false;
    }
    ++transfers_;
    if (settings_.sigint_at && transfers_ == *settings_.sigint_at) deliver_sigint(hold);

    const std::int64_t start = since_start_ns();
    veskel::WireTransfer wire;
    bool stored = false;
    in_transfer_ = true;
    const bool ok = run_transfer(*address, out, in, wire, stored);
    in_transfer_ = false;
    trace_->i2c(start, wire);
    if (vcd_) {
        vcd_->i2c_transfer(start, wire, kBitNs);
        vcd_->settle(since_start_ns());
    }
    for (const auto& [at, high] : edges_in_transfer_) trace_->int_level(at, high);
    edges_in_transfer_.clear();

    if (!virtual_time()) sleep_until(clock_.now_ns(), nullptr);   // the bus time, on the wall clock
    // Register contents changed: keep the file current (coalesced). A transfer
    // that only moves the register pointer is not saved (that costs a file
    // write per read); the pointer goes into the file at exit.
    if (stored) chip_changed();
    if (!ok) errno = EREMOTEIO;
    return ok;
}

// Each bus event reaches the chip at the instant it is complete on the wire.
// The master stops at the first byte that is not acknowledged and NACKs the
// last byte it reads.
bool SimulatedPi::run_transfer(std::uint8_t address, std::span<const std::uint8_t> out,
                               std::span<std::uint8_t> in, veskel::WireTransfer& wire, bool& stored) {
    const auto condition = [this](bool stop) {
        bus_time(kBitsPerCondition);
        if (chip_) {
            if (stop)
                chip_->i2c_stop();
            else
                chip_->i2c_start();
        }
        observe_int();
    };
    const auto send = [&](std::uint8_t byte, bool is_address) {
        bus_time(kBitsPerByte);
        bool ack = false;
        if (chip_) ack = is_address ? chip_->i2c_address(byte) : chip_->i2c_write_byte(byte);
        observe_int();
        wire.byte(byte, ack);
        return ack;
    };
    const auto finish = [&](bool ok) {
        condition(true);
        return ok;
    };

    condition(false);
    if (!out.empty() || in.empty()) {
        if (!send(static_cast<std::uint8_t>(address << 1), true)) return finish(false);
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (!send(out[i], false)) return finish(false);
            stored = i > 0;   // the first byte is the register number
        }
        if (in.empty()) return finish(true);
        wire.repeated_start();
        condition(false);
    }
    if (!send(static_cast<std::uint8_t>(address << 1 | 1), true)) return finish(false);
    for (std::size_t i = 0; i < in.size(); ++i) {
        const bool master_ack = i + 1 < in.size();
        bus_time(kBitsPerByte);
        in[i] = chip_->i2c_read_byte(master_ack);
        observe_int();
        wire.byte(in[i], master_ack);
    }
    return finish(true);
}

}  // namespace wiringpisim
