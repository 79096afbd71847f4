// The text trace both simulators write: one event a line, fields separated by
// one blank, the first field simulated time in milliseconds.
//   T I2C A2+ 04+ 23+      one transfer START..STOP, '+' ACK, '-' NACK, "Sr" repeated START
//   T INT 0 / T INT 1      the chip's INT line changed level
//   T SIGINT               the simulator raised SIGINT
// Each line goes out with one write(2), so a trace survives exit() and a signal.
// The file must be a regular file (or not exist yet): a FIFO or device could
// block the program for ever.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veskel {

// One item of a transfer: a byte with its acknowledge bit, or a repeated START.
struct WireItem {
    bool repeated_start = false;
    std::uint8_t value = 0;
    bool ack = false;

    template <class Io>
    void state(Io& io) {
        io("repeated_start", repeated_start), io("value", value), io("ack", ack);
    }
};

// The bytes of one transfer as seen on the wire.
class WireTransfer {
public:
    void byte(std::uint8_t value, bool ack);
    void repeated_start();
    // Empty again, keeping the storage for the next transfer.
    void clear() {
        text_.clear();
        items_.clear();
    }
    const std::string& text() const { return text_; }
    const std::vector<WireItem>& items() const { return items_; }
    bool empty() const { return text_.empty(); }

    template <class Io>
    void state(Io& io) {
        io("text", text_);
        io("items", items_);
    }

private:
    std::string text_;
    std::vector<WireItem> items_;
};

// Sees every event as it is traced, whether a file is written or not (the
// scenario engine watches transfers and INT edges this way).
class TraceObserver {
public:
    virtual ~TraceObserver() = default;
    virtual void traced(std::int64_t t_ns, std::string_view kind, std::string_view rest) = 0;
};

class Trace {
public:
    Trace() = default;  // disabled
    // Appends; empty path = disabled. Throws std::runtime_error naming the
    // path and the cause.
    explicit Trace(const std::string& path);
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    bool enabled() const { return fd_ >= 0; }
    void set_observer(TraceObserver* observer) { observer_ = observer; }
    // errno of the first line that could not be written, 0 while all were;
    // nothing more is written after it.
    int error() const { return error_; }
    void i2c(std::int64_t t_ns, const WireTransfer& transfer);
    void int_level(std::int64_t t_ns, bool high);
    void sigint(std::int64_t t_ns);
    // Any other kind: "T KIND REST".
    void event(std::int64_t t_ns, std::string_view kind, std::string_view rest = {});

    // "1234.567890": milliseconds with the nanoseconds as fraction.
    static std::string format_ms(std::int64_t t_ns);

    // The lines made so far are the stream's state: a run put back to an
    // earlier point makes the same lines again, and only those past the
    // furthest one written reach the file.
    template <class Io>
    void state(Io& io) {
        io("lines", lines_);
    }
    std::uint64_t lines() const { return lines_; }

private:
    int fd_ = -1;
    int error_ = 0;
    std::uint64_t lines_ = 0, lines_written_ = 0;
    TraceObserver* observer_ = nullptr;
};

}  // namespace veskel
