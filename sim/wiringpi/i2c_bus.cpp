// The Pi's I2C bus: handles and transfers, bit time by bit time.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "simulated_pi.hpp"

namespace wiringpisim {

// The bus's own memfd, open for the life of the simulated Pi (made with it,
// so that a program counting its descriptors sees it from the start).
void SimulatedPi::open_bus() {
    bus_fd_ = memfd_create("i2c-1", MFD_CLOEXEC);
    if (bus_fd_ < 0) fatal_without_chip(std::string("no memfd for the I2C bus: ") + std::strerror(errno));
}

// A handle is a duplicate of the bus's memfd: a real descriptor, so that
// close() ends it. The kernel hands out only free numbers, and every call
// that frees one is seen (descriptor_calls.cpp), so the table knows its
// handles without asking the kernel at each transfer. Failures come in the
// order of the real library's two steps: opening the bus device, then
// selecting the address on it.
int SimulatedPi::i2c_setup(int address, I2cSetupStep& failed) {
    failed = I2cSetupStep::Open;
    if (settings_.no_i2c) {
        errno = ENOENT;  // I2C not enabled: there is no /dev/i2c-1
        return -1;
    }
    const int fd = take_bus_descriptor();
    if (fd < 0) return -1;
    if (address < 0 || address > 0x7F) {
        ::close(fd);
        failed = I2cSetupStep::Select;
        errno = EINVAL;
        return -1;
    }
    const auto slot = static_cast<std::size_t>(fd);
    if (slot >= handle_addresses_.size()) handle_addresses_.resize(slot + 1, kNoHandle);
    handle_addresses_[slot] = static_cast<std::int16_t>(address);
    return fd;
}

// A program that closes its handle and opens a new one for every register
// access (veskel-pi does) would cost two system calls an access. A closed
// handle is therefore parked: it stops being a handle at once, but its
// descriptor stays open, and the next handle is that descriptor again when
// its number is the one the kernel would give: the lowest free one, which it
// is while every number below it is open. Any other call that takes a new
// number (open, dup) closes the parked descriptor for real first, and a
// close or dup of it fails with EBADF as on a closed one. What the simulator
// cannot see in the short time between the close and the next handle is a
// descriptor taken or used past this library (socket(), fopen(), fcntl() on
// the closed number): that finds the parked number still open.
int SimulatedPi::take_bus_descriptor() {
    if (parked_fd_ >= 0 && open_below_ >= parked_fd_) {
        const int fd = parked_fd_;
        parked_fd_ = -1;
        return fd;
    }
    release_parked();
    const int fd = fcntl(bus_fd_, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) open_below_ = fd + 1;  // the lowest free number: all below it are open
    return fd;
}

std::optional<int> SimulatedPi::close_descriptor(int fd) {
    if (parked(fd)) {
        errno = EBADF;  // closed already
        return -1;
    }
    if (!handle_address(fd)) return std::nullopt;
    forget_handles(fd, fd);
    release_parked();
    parked_fd_ = fd;
    open_below_ = std::min(open_below_, fd);
    return 0;
}

void SimulatedPi::release_parked() {
    if (parked_fd_ < 0) return;
    const int fd = parked_fd_;
    parked_fd_ = -1;
    ::close(fd);  // no handle and no longer parked: the C library's close, seen as freed
}

void SimulatedPi::freed(int first, int last) {
    if (first < 0) return;
    forget_handles(first, last);
    if (parked_fd_ >= first && parked_fd_ <= last) parked_fd_ = -1;  // the kernel closed it with the rest
    open_below_ = std::min(open_below_, first);
}

void SimulatedPi::replaced(int fd) {
    forget_handles(fd, fd);
    if (parked(fd)) parked_fd_ = -1;  // the new file took its place
}

void SimulatedPi::forget_handles(int first, int last) {
    if (first < 0 || handle_addresses_.empty()) return;
    const auto end = std::min(static_cast<std::size_t>(last), handle_addresses_.size() - 1);
    for (auto slot = static_cast<std::size_t>(first); slot <= end; ++slot) handle_addresses_[slot] = kNoHandle;
}

std::optional<std::uint8_t> SimulatedPi::handle_address(int fd) const {
    const auto slot = static_cast<std::size_t>(fd);
    if (fd < 0 || slot >= handle_addresses_.size() || handle_addresses_[slot] == kNoHandle) return std::nullopt;
    return static_cast<std::uint8_t>(handle_addresses_[slot]);
}

bool SimulatedPi::i2c_transfer(int fd, std::span<const std::uint8_t> out, std::span<std::uint8_t> in,
                               const SigintHold& hold) {
    const auto address = handle_address(fd);
    if (!address) {
        errno = EBADF;  // no bus access at all, as ioctl on a bad descriptor
        return false;
    }
    ++transfers_;
    if (settings_.sigint_at && transfers_ == *settings_.sigint_at) deliver_sigint(hold);

    const std::int64_t start = since_start_ns();
    veskel::WireTransfer& wire = wire_;
    wire.clear();
    bool stored = false;
    in_transfer_ = true;
    const bool ok = run_transfer(*address, out, in, wire, stored);
    in_transfer_ = false;
    if (!wire.empty()) trace_->i2c(start, wire);  // nothing reached the wire with SCL held low
    if (vcd_ && !wire.empty()) {
        vcd_->i2c_transfer(start, wire, kBitNs);
        vcd_->settle(since_start_ns());
    }
    for (const auto& [at, high] : edges_in_transfer_) trace_->int_level(at, high);
    edges_in_transfer_.clear();

    if (!virtual_time()) sleep_until(clock_.now_ns(), nullptr);  // the bus time, on the wall clock
    // Register contents changed: keep the file current (coalesced). A transfer
    // that only moves the register pointer is not saved (that costs a file
    // write per read); the pointer goes into the file at exit.
    check_outputs();
    if (stored) chip_changed();
    scenario_turn(nullptr);  // an action a wait-i2c left due
    if (!ok) errno = scl_stuck_ ? EIO : EREMOTEIO;
    return ok;
}

// Each bus event reaches the chip at the instant it is complete on the wire.
// The master stops at the first byte that is not acknowledged and NACKs the
// last byte it reads.
//
// A device holding a line low (scenario faults): with SCL low the controller
// cannot clock at all and gives up after its clock-stretch timeout (64 SCL
// periods, the BCM2835's default TOUT) with EIO; with SDA low every bit
// reads 0, so every byte shows as 00 and is "acknowledged", and the chip,
// which never sees a START, takes no part.
bool SimulatedPi::run_transfer(std::uint8_t address, std::span<const std::uint8_t> out, std::span<std::uint8_t> in,
                               veskel::WireTransfer& wire, bool& stored) {
    constexpr int kClockStretchTimeoutBits = 64;
    if (scl_stuck_) {
        bus_time(kClockStretchTimeoutBits);
        return false;
    }
    pcf8563sim::Chip* const chip = sda_stuck_ ? nullptr : on_bus();
    const auto condition = [this, chip](bool stop) {
        bus_time(kBitsPerCondition);
        if (chip) {
            if (stop)
                chip->i2c_stop();
            else
                chip->i2c_start();
        }
        observe_int();
    };
    const auto send = [&](std::uint8_t byte, bool is_address) {
        bus_time(kBitsPerByte);
        bool ack = sda_stuck_;
        if (chip) ack = is_address ? chip->i2c_address(byte) : chip->i2c_write_byte(byte);
        observe_int();
        wire.byte(sda_stuck_ ? 0x00 : byte, ack);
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
            stored = chip && i > 0;  // the first byte is the register number
        }
        if (in.empty()) return finish(true);
        wire.repeated_start();
        condition(false);
    }
    if (!send(static_cast<std::uint8_t>(address << 1 | 1), true)) return finish(false);
    for (std::size_t i = 0; i < in.size(); ++i) {
        const bool master_ack = i + 1 < in.size();
        bus_time(kBitsPerByte);
        in[i] = chip ? chip->i2c_read_byte(master_ack) : 0x00;
        observe_int();
        wire.byte(in[i], master_ack || sda_stuck_);
    }
    return finish(true);
}

}  // namespace wiringpisim
