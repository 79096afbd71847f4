// GDB remote serial protocol, the byte level: packet framing ($data#cs),
// checksums, the binary escape (} then byte ^ 0x20), run-length encoding of
// replies, hex fields. Nothing here knows a CPU or a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gdb {

// Largest packet body accepted and announced (qSupported PacketSize).
constexpr std::size_t kMaxPacket = 4096;

std::uint8_t checksum(std::string_view data);
// "$data#cs" around an already encoded body.
std::string frame(std::string_view body);
// Binary data as the protocol carries it: $ # } * escaped.
std::string escape_binary(std::string_view bytes);
// The inverse; nullopt for a trailing lone '}'.
std::optional<std::string> unescape_binary(std::string_view data);
// Runs of four or more equal characters as c*n (n + 29 as the count character,
// never one of $ # + -). Only for replies: GDB expands them, stubs never see them.
std::string run_length_encode(std::string_view body);
// Expands c*n runs (for tests and for anyone reading replies).
std::optional<std::string> run_length_decode(std::string_view body);

std::string to_hex(const std::uint8_t* bytes, std::size_t n);
std::string to_hex(std::string_view bytes);
// Two hex digits per byte; nullopt on an odd length or a non-hex digit.
std::optional<std::string> from_hex(std::string_view hex);
// A hex number of at most 8 digits (no sign, no prefix); nullopt otherwise.
std::optional<std::uint32_t> parse_hex_u32(std::string_view text);

// Splits the byte stream from GDB into events. Bytes between packets other
// than acks and Ctrl+C are ignored, as GDB's own stubs do.
class PacketReader {
public:
    enum class Kind {
        Packet,       // a body with a good checksum (payload holds it)
        BadChecksum,  // answer '-' so that GDB sends it again
        Oversized,    // longer than kMaxPacket: the peer does not follow the protocol
        Interrupt,    // 0x03 outside a packet
        Ack,
        Nack,
    };
    struct Event {
        Kind kind;
        std::string payload;
    };

    // Feeds bytes; complete events are appended to `out`.
    void feed(const std::uint8_t* bytes, std::size_t n, std::vector<Event>& out);
    void feed(std::string_view bytes, std::vector<Event>& out) {
        feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out);
    }

private:
    enum class State { Idle, Body, Check1, Check2, Discard };
    State state_ = State::Idle;
    std::string body_;
    std::uint8_t sum_ = 0;
    int check_ = 0;
    bool discarding_ = false;
};

}  // namespace gdb
