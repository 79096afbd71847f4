// The RTC module's follower on the bus: every call into the module noted, its
// transmitter's bits put on SDA, and the wire followed bit by bit where the
// master left without a STOP.
#include "board/board.hpp"

namespace board {
inline namespace wiring {

void Board::ModuleTap::start() {
    board_.module_touched_ = true;
    on_its_own_ = false;
    board_.module_->start();
    drive_sda();
}

bool Board::ModuleTap::address(std::uint8_t a) {
    board_.module_touched_ = true;
    const bool ack = board_.module_->address(a);
    drive_sda();
    return ack;
}

bool Board::ModuleTap::write_byte(std::uint8_t b) {
    board_.module_touched_ = true;
    board_.wrote_to_module_ = true;
    const bool ack = board_.module_->write_byte(b);
    board_.capture_clkout(board_.time_.ns);  // a write may have reprogrammed CLKOUT
    return ack;
}

std::uint8_t Board::ModuleTap::read_byte(bool ack) {
    board_.module_touched_ = true;
    const std::uint8_t v = board_.module_->read_byte(ack);
    drive_sda();
    return v;
}

void Board::ModuleTap::stop() {
    board_.module_touched_ = true;
    on_its_own_ = false;
    board_.module_->stop();
    drive_sda();
}

// Between the master's byte-level calls SDA carries the first bit of the byte
// the module sends next (a 0 holds the line low).
void Board::ModuleTap::drive_sda() {
    bool low = false;
    if (board_.module_) {
        const auto next = board_.module_->byte_on_sda();
        if (next) byte_ = *next;
        low = next && !(byte_ & 0x80);
        if (on_its_own_) low = next && bit_ < 8 && !((byte_ >> (7 - bit_)) & 1);
    }
    board_.wire_.drive(WireLine::Sda, WireDriver::Target, low, board_.time_.ns);
}

// The master's STOP did not reach the module, SCL is high: the MSB of the next
// byte has been clocked; the module waits for SCL to fall.
void Board::ModuleTap::left_without_stop() {
    on_its_own_ = true;
    bit_ = 0;
    acked_ = false;
    drive_sda();
}

void Board::ModuleTap::line_changed(WireLine line, bool high) {
    if (!on_its_own_ || !board_.module_) return;
    const I2cWire& w = board_.wire_;
    if (line == WireLine::Sda) {
        if (!w.high(WireLine::Scl)) return;  // data changing while SCL is low
        board_.module_touched_ = true;
        on_its_own_ = false;
        if (high)
            board_.module_->stop();
        else
            board_.module_->start();
        drive_sda();
        return;
    }
    if (!high) {  // SCL fell: the next bit goes out
        if (bit_ < 8)
            ++bit_;
        else if (bit_ == 9) {
            if (!acked_) {  // NACKed: SDA stays released until START or STOP
                bit_ = 10;
                drive_sda();
                return;
            }
            bit_ = 0;
        }
        drive_sda();
        return;
    }
    if (bit_ == 8) {  // SCL rose in the ACK slot: the master's answer
        acked_ = !w.high(WireLine::Sda);
        board_.module_touched_ = true;
        board_.module_->read_byte(acked_);
        bit_ = 9;
    }
}

}  // namespace wiring
}  // namespace board
