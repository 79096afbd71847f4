// The byte level of the GDB remote protocol: framing, checksums, the binary
// escape, run-length encoded replies, and the reader that splits GDB's stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gdb/gdb_packet.hpp"

namespace {

using gdb::PacketReader;
using Kind = PacketReader::Kind;

TEST(GdbPacket, FrameCarriesTheModulo256Checksum) {
    EXPECT_EQ(gdb::frame("OK"), "$OK#9a");
    EXPECT_EQ(gdb::frame("?"), "$?#3f");
    EXPECT_EQ(gdb::frame(""), "$#00");
    // 0xFF * 2 wraps around.
    EXPECT_EQ(gdb::checksum(std::string("\xff\xff", 2)), 0xFE);
}

TEST(GdbPacket, BinaryEscapeCoversTheFramingCharacters) {
    struct Case {
        std::string raw, escaped;
    } cases[] = {
        {"abc", "abc"}, {"}", "}]"},    {"#", "}\x03"},
        {"$", "}\x04"}, {"*", "}\x0a"}, {std::string("a}#$*\0z", 7), std::string("a}]}\x03}\x04}\x0a\0z", 11)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gdb::escape_binary(c.raw), c.escaped);
        EXPECT_EQ(gdb::unescape_binary(c.escaped), c.raw);
    }
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string escaped = gdb::escape_binary(all);
    EXPECT_EQ(escaped.find_first_of("$#"), std::string::npos);
    EXPECT_EQ(gdb::unescape_binary(escaped), all);
    EXPECT_FALSE(gdb::unescape_binary("ab}"));  // an escape with nothing after it
}

TEST(GdbPacket, RunLengthEncodingAvoidsForbiddenCountCharacters) {
    // The protocol manual's own examples: runs of 6 and 7 cannot use '#' and '$'.
    struct Case {
        int run;
        std::string encoded;
    } cases[] = {{1, "0"}, {3, "000"}, {4, "0* "}, {5, "0*!"}, {6, "0*\""}, {7, "0*\"0"}, {8, "0*\"00"}, {9, "0*%"}};
    for (const Case& c : cases) EXPECT_EQ(gdb::run_length_encode(std::string(c.run, '0')), c.encoded) << c.run;

    for (int run = 1; run <= 400; ++run) {
        std::string body(static_cast<std::size_t>(run) + 2, '0');
        body.front() = 'x';
        body.back() = 'y';
        const std::string encoded = gdb::run_length_encode(body);
        for (std::size_t i = 0; i + 1 < encoded.size(); ++i)
            if (encoded[i] == '*') {
                const char count = encoded[i + 1];
                EXPECT_TRUE(count != '$' && count != '#' && count != '+' && count != '-' && count <= 126)
                    << "run " << run;
            }
        EXPECT_EQ(gdb::run_length_decode(encoded), body) << run;
    }
    // An escape pair and '*' itself stay literal.
    EXPECT_EQ(gdb::run_length_encode("}]}]}]}]"), "}]}]}]}]");
    EXPECT_EQ(gdb::run_length_encode("*****"), "*****");
}

TEST(GdbPacket, HexFields) {
    EXPECT_EQ(gdb::to_hex(std::string("\x00\x7f\xff", 3)), "007fff");
    EXPECT_EQ(gdb::from_hex("007fFF"), std::string("\x00\x7f\xff", 3));
    EXPECT_FALSE(gdb::from_hex("abc"));
    EXPECT_FALSE(gdb::from_hex("zz"));
    EXPECT_EQ(gdb::parse_hex_u32("ffffffff"), 0xFFFFFFFFu);
    EXPECT_EQ(gdb::parse_hex_u32("0"), 0u);
    for (const char* bad : {"", "123456789", "-1", "0x10", "1 "}) EXPECT_FALSE(gdb::parse_hex_u32(bad)) << bad;
}

std::vector<PacketReader::Event> read_all(const std::string& bytes, bool one_at_a_time = false) {
    PacketReader reader;
    std::vector<PacketReader::Event> events;
    if (one_at_a_time)
        for (char c : bytes) reader.feed(std::string_view(&c, 1), events);
    else
        reader.feed(bytes, events);
    return events;
}

TEST(GdbPacket, ReaderSplitsTheStreamIntoEvents) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::pair<Kind, std::string>> events;
    } cases[] = {
        {"one packet", "$?#3f", {{Kind::Packet, "?"}}},
        {"upper-case checksum", "$OK#9A", {{Kind::Packet, "OK"}}},
        {"acks and Ctrl+C", "+-\x03", {{Kind::Ack, ""}, {Kind::Nack, ""}, {Kind::Interrupt, ""}}},
        {"two packets back to back", "$g#67$?#3f", {{Kind::Packet, "g"}, {Kind::Packet, "?"}}},
        {"wrong checksum", "$?#00", {{Kind::BadChecksum, ""}}},
        {"checksum not hex", "$?#zz$?#3f", {{Kind::BadChecksum, ""}, {Kind::Packet, "?"}}},
        {"junk before a packet", "hello\xff\x01$?#3f", {{Kind::Packet, "?"}}},
        {"cut-off packet, then a new one", "$m0,4$?#3f", {{Kind::Packet, "?"}}},
        {"0x03 inside a body is data", std::string("$\x03#03"), {{Kind::Packet, "\x03"}}},
        {"empty body", "$#00", {{Kind::Packet, ""}}},
    };
    for (const Case& c : cases) {
        for (bool split : {false, true}) {
            const auto events = read_all(c.bytes, split);
            ASSERT_EQ(events.size(), c.events.size()) << c.name;
            for (std::size_t i = 0; i < events.size(); ++i) {
                EXPECT_EQ(events[i].kind, c.events[i].first) << c.name;
                EXPECT_EQ(events[i].payload, c.events[i].second) << c.name;
            }
        }
    }
}

TEST(GdbPacket, OversizedPacketIsReportedOnceAndTheReaderRecovers) {
    const std::string big = "$" + std::string(gdb::kMaxPacket + 1, 'a') + "#00$?#3f";
    const auto events = read_all(big);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::Oversized);
    EXPECT_EQ(events[1].kind, Kind::Packet);
    EXPECT_EQ(events[1].payload, "?");
    // Exactly the limit is still a packet.
    const std::string body(gdb::kMaxPacket, 'a');
    const auto fits = read_all(gdb::frame(body));
    ASSERT_EQ(fits.size(), 1u);
    EXPECT_EQ(fits[0].kind, Kind::Packet);
    EXPECT_EQ(fits[0].payload.size(), gdb::kMaxPacket);
}

TEST(GdbPacket, EscapedBinaryBodySurvivesFraming) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string body = "X20000000,100:" + gdb::escape_binary(all);
    const auto events = read_all(gdb::frame(body), true);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].kind, Kind::Packet);
    EXPECT_EQ(events[0].payload, body);
}

}  // namespace
