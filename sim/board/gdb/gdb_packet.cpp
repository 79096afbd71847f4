#include "gdb/gdb_packet.hpp"

namespace gdb {

namespace {
constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool needs_escape(char c) { return c == '$' || c == '#' || c == '}' || c == '*'; }

// A repeat count n is sent as the character n + 29; these would break the framing.
bool bad_count(int n) {
    const char c = static_cast<char>(n + 29);
    return c == '$' || c == '#' || c == '+' || c == '-';
}
constexpr int kMaxRepeat = 126 - 29;
}  // namespace

std::uint8_t checksum(std::string_view data) {
    std::uint8_t sum = 0;
    for (char c : data) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    return sum;
}

std::string frame(std::string_view body) {
    std::string out;
    out.reserve(body.size() + 4);
    out += '$';
    out += body;
    out += '#';
    const std::uint8_t sum = checksum(body);
    out += kHex[sum >> 4];
    out += kHex[sum & 0xF];
    return out;
}

std::string escape_binary(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        if (needs_escape(c)) {
            out += '}';
            out += static_cast<char>(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unescape_binary(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '}') {
            if (++i == data.size()) return std::nullopt;
            out += static_cast<char>(data[i] ^ 0x20);
        } else {
            out += data[i];
        }
    }
    return out;
}

std::string run_length_encode(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size();) {
        const char c = body[i];
        std::size_t run = 1;
        while (i + run < body.size() && body[i + run] == c) ++run;
        i += run;
        // '*' and a '}' escape pair must stay as they are.
        if (c == '*' || c == '}') {
            out.append(run, c);
            continue;
        }
        while (run > 0) {
            int extra = static_cast<int>(std::min<std::size_t>(run - 1, kMaxRepeat));
            while (extra >= 3 && bad_count(extra)) --extra;
            out += c;
            if (extra >= 3) {
                out += '*';
                out += static_cast<char>(extra + 29);
                run -= static_cast<std::size_t>(extra) + 1;
            } else {
                run -= 1;
            }
        }
    }
    return out;
}

std::optional<std::string> run_length_decode(std::string_view body) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '*') {
            out += body[i];
            continue;
        }
        if (out.empty() || i + 1 >= body.size()) return std::nullopt;
        const int n = static_cast<unsigned char>(body[++i]) - 29;
        if (n < 0) return std::nullopt;
        out.append(static_cast<std::size_t>(n), out.back());
    }
    return out;
}

std::string to_hex(const std::uint8_t* bytes, std::size_t n) {
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xF];
    }
    return out;
}

std::string to_hex(std::string_view bytes) {
    return to_hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

std::optional<std::uint32_t> parse_hex_u32(std::string_view text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        const int d = hex_value(c);
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
}

void PacketReader::feed(const std::uint8_t* bytes, std::size_t n, std::vector<Event>& out) {
    for (std::size_t i = 0; i < n; ++i) {
        const char c = static_cast<char>(bytes[i]);
        switch (state_) {
        case State::Idle:
            if (c == '$') {
                state_ = State::Body;
                body_.clear();
                sum_ = 0;
            } else if (c == '+') {
                out.push_back({Kind::Ack, {}});
            } else if (c == '-') {
                out.push_back({Kind::Nack, {}});
            } else if (c == '\x03') {
                out.push_back({Kind::Interrupt, {}});
            }
            break;
        case State::Body:
            if (c == '$') {
                // Never part of a body (escaped in binary data): the previous packet was cut off.
                body_.clear();
                sum_ = 0;
            } else if (c == '#') {
                state_ = State::Check1;
            } else if (body_.size() >= kMaxPacket) {
                state_ = State::Discard;
                body_.clear();
                out.push_back({Kind::Oversized, {}});
            } else {
                body_ += c;
                sum_ = static_cast<std::uint8_t>(sum_ + bytes[i]);
            }
            break;
        case State::Check1:
        case State::Check2: {
            const int d = hex_value(c);
            if (d < 0) {
                state_ = State::Idle;
                body_.clear();
                if (!discarding_) out.push_back({Kind::BadChecksum, {}});
                discarding_ = false;
                if (c == '$') {  // the checksum was cut off by the next packet
                    state_ = State::Body;
                    sum_ = 0;
                }
                break;
            }
            if (state_ == State::Check1) {
                check_ = d;
                state_ = State::Check2;
                break;
            }
            state_ = State::Idle;
            if (discarding_)
                discarding_ = false;  // already reported as oversized
            else if ((check_ << 4 | d) == sum_)
                out.push_back({Kind::Packet, std::move(body_)});
            else
                out.push_back({Kind::BadChecksum, {}});
            body_.clear();
            break;
        }
        case State::Discard:
            // The rest of an oversized packet, up to its checksum.
            if (c == '#') {
                state_ = State::Check1;
                discarding_ = true;
            }
            break;
        }
    }
}

}  // namespace gdb
