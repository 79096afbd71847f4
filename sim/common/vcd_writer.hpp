// A Value Change Dump (IEEE 1364) of a few one-bit wires, as a logic analyser
// would record them: $timescale 1ns, one scope, every wire with its level at
// #0 (its initial level, or what it was set to at instant 0), then value
// changes in time order.
//
// Producers report changes when they know them, which may be after later
// changes of other wires (a transfer is drawn when it is complete). Changes
// wait in a pending list until settle(t) says nothing earlier than t can come
// any more; then they are sorted and written. Square waves (a clock output)
// are produced from their description, edge by edge, as time is settled.
// Comments go only into the header: sigrok's VCD reader stops at a $comment
// among the value changes. The text goes out through write(2) whenever the buffer holds more than its
// limit, and at close(); the destructor closes at the last settled time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veskel::vcd {

enum class Level : char { Low = '0', High = '1', Z = 'z', X = 'x' };

inline Level level_of(bool high) { return high ? Level::High : Level::Low; }

using SignalId = std::size_t;

struct SignalDecl {
    std::string_view name;
    Level initial;
};

// A 50 % square wave: rising edges at rising_ns + k / hz for every whole k.
struct SquareWave {
    std::uint32_t hz = 0;
    std::int64_t rising_ns = 0;
    template <class Io>
    void state(Io& io) {
        io("hz", hz), io("rising_ns", rising_ns);
    }
    friend bool operator==(const SquareWave&, const SquareWave&) = default;
};

constexpr std::int64_t kForever = std::numeric_limits<std::int64_t>::max();

// The instant of half-period edge j of `wave` (even j rising, odd falling),
// rounded down to whole nanoseconds.
std::int64_t edge_ns(const SquareWave& wave, std::int64_t j);
// The index of the last edge at or before t.
std::int64_t last_edge_at_or_before(const SquareWave& wave, std::int64_t t);

class Writer {
public:
    static constexpr std::size_t kDefaultBufferLimit = 64 * 1024;
    static constexpr std::int64_t kTailNs = 1000;

    // Creates (truncates) path; throws std::runtime_error when it cannot, or
    // when something else than a regular file is there (a FIFO, a device).
    // `comments` go into the header, one $comment each. Nothing reaches the
    // file before the first settle() or close().
    Writer(const std::string& path, std::string_view scope, std::span<const SignalDecl> signals,
           std::span<const std::string> comments = {}, std::size_t buffer_limit = kDefaultBufferLimit);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // A level from t on. Times before the settled time are moved up to it.
    // A square wave running on the wire ends at t.
    void change(std::int64_t t, SignalId signal, Level level);
    // A square wave on the wire from t on. With `until`, the wave ends there
    // and the wire takes `then`.
    void square(std::int64_t t, SignalId signal, SquareWave wave, std::int64_t until = kForever, Level then = Level::X);
    // Someone else pulls the wire low from t on (or lets go): the file shows
    // it low whatever level the wire's own changes give it meanwhile.
    void hold_low(std::int64_t t, SignalId signal, bool low);
    // The running wave of a wire, if any.
    std::optional<SquareWave> wave(SignalId signal) const;

    // Nothing earlier than t will be reported any more: write everything up to t.
    void settle(std::int64_t t);
    std::int64_t settled_ns() const { return settled_; }
    // Settles up to end_ns, writes its timestamp as the end of the capture
    // (at least kTailNs after the last change), and writes the file out.
    // Later calls do nothing.
    void close(std::int64_t end_ns);
    bool closed() const { return fd_ < 0; }
    // Bytes handed to the file so far.
    std::uint64_t bytes_written() const { return written_; }
    // The errno of the first write that failed (a full disk), 0 while none
    // has; nothing more is written after it.
    int error() const { return error_; }

    // Everything but the file: a writer put back to an earlier state makes the
    // same text again, and only what lies past the end of the file is written.
    template <class Io>
    void state(Io& io) {
        io("wires", wires_), io("pending", pending_), io("seq", seq_), io("settled", settled_);
        io("last_time_written", last_time_written_), io("dumped", dumped_), io("buffer", buffer_);
        io("written", written_);
        if (written_ > file_bytes_ && error_ == 0) io.fail("the stream lies past the end of its file");
    }

private:
    enum class Op : std::uint8_t { Set, Hold, Release };
    struct Pending {
        std::int64_t t;
        std::uint64_t seq;
        SignalId signal;
        Level level;
        Op op = Op::Set;
        template <class Io>
        void state(Io& io) {
            io("t", t), io("seq", seq), io("signal", signal), io("level", level), io("op", op);
        }
    };
    struct Wire {
        char id;
        Level level;  // as last written
        Level own;    // as its own changes set it
        bool held_low = false;
        std::optional<SquareWave> wave;
        std::int64_t next_edge = 0;  // index of the wave's next unwritten edge
        std::int64_t until = kForever;
        Level then = Level::X;
        template <class Io>
        void state(Io& io) {
            io("id", id), io("level", level), io("own", own), io("held_low", held_low), io("wave", wave);
            io("next_edge", next_edge), io("until", until), io("then", then);
        }
    };

    void queue(std::int64_t t, SignalId signal, Level level, Op op = Op::Set);
    // Moves the wave's edges before `before` (and its end, if it comes first)
    // into the pending list; stops the wave at `before` when stop is set.
    void run_wave(SignalId signal, std::int64_t before, bool stop);
    void emit_time(std::int64_t t);
    void apply(const Pending& p);
    void dump_initial_levels();
    void write_out();

    int fd_ = -1;
    std::vector<Wire> wires_;
    std::vector<Pending> pending_;
    std::uint64_t seq_ = 0;
    std::int64_t settled_ = 0;
    std::int64_t last_time_written_ = -1;
    bool dumped_ = false;  // the #0 levels are written
    std::string buffer_;
    std::size_t buffer_limit_;
    std::uint64_t written_ = 0;     // bytes of the stream handed out
    std::uint64_t file_bytes_ = 0;  // of them, in the file
    int error_ = 0;
};

}  // namespace veskel::vcd
