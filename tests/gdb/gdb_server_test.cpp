// The command level of the GDB server against a fake target: what GDB sends
// on a Cortex-M3, what it must get back, and hostile input that must end in an
// error reply or a dropped connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_target.hpp"
#include "gdb/gdb_packet.hpp"
#include "gdb/gdb_server.hpp"

namespace {

using gdb::Server;
using gdbtest::FakeTarget;

// Splits server output into acks and decoded reply bodies (checksums checked).
struct Output {
    std::string acks;
    std::vector<std::string> replies;
};

Output parse(const std::string& out) {
    Output o;
    for (std::size_t i = 0; i < out.size();) {
        if (out[i] == '+' || out[i] == '-') {
            o.acks += out[i++];
            continue;
        }
        EXPECT_EQ(out[i], '$') << "stray byte in server output: " << out.substr(i);
        const auto hash = out.find('#', i);
        if (out[i] != '$' || hash == std::string::npos || hash + 3 > out.size()) break;
        const std::string body = out.substr(i + 1, hash - i - 1);
        EXPECT_EQ(gdb::frame(body), out.substr(i, hash + 3 - i)) << "checksum";
        const auto decoded = gdb::run_length_decode(body);
        EXPECT_TRUE(decoded.has_value());
        o.replies.push_back(decoded.value_or(""));
        i = hash + 3;
    }
    return o;
}

class GdbServer : public ::testing::Test {
protected:
    // Sends one packet; returns the one reply it got (or "<none>").
    std::string ask(const std::string& body) {
        server.receive(gdb::frame(body));
        const Output o = parse(server.take_output());
        last_acks = o.acks;
        if (o.replies.empty()) return "<none>";
        EXPECT_EQ(o.replies.size(), 1u) << body;
        return o.replies.back();
    }
    std::vector<std::string> ask_all(const std::string& body) {
        server.receive(gdb::frame(body));
        return parse(server.take_output()).replies;
    }
    // qXfer in small pieces, as GDB reads a long document.
    std::string transfer(const std::string& object) {
        std::string doc;
        for (int guard = 0; guard < 1000; ++guard) {
            char args[32];
            std::snprintf(args, sizeof args, "%zx,40", doc.size());
            const std::string part = ask(object + args);
            if (part.empty() || (part[0] != 'm' && part[0] != 'l')) {
                ADD_FAILURE() << object << ": " << part;
                return doc;
            }
            doc += gdb::unescape_binary(part.substr(1)).value_or("<bad escape>");
            if (part[0] == 'l') return doc;
        }
        ADD_FAILURE() << "no end to " << object;
        return doc;
    }

    FakeTarget target;
    Server server{target};
    std::string last_acks;
};

std::string le_hex(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    return gdb::to_hex(b, 4);
}

TEST_F(GdbServer, HandshakeAnnouncesFeaturesAndAcksEveryPacket) {
    const std::string supported = ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386");
    EXPECT_EQ(last_acks, "+");
    for (const char* feature : {"PacketSize=1000", "qXfer:features:read+", "qXfer:memory-map:read+", "QStartNoAckMode+",
                                "hwbreak+", "swbreak+", "multiprocess+"})
        EXPECT_NE(supported.find(feature), std::string::npos) << feature;
    EXPECT_EQ(ask("?").substr(0, 3), "T05");
    EXPECT_EQ(ask("qAttached"), "1");
    EXPECT_EQ(ask("qAttached:1"), "1");
    EXPECT_EQ(ask("qfThreadInfo"), "mp1.1");
    EXPECT_EQ(ask("qsThreadInfo"), "l");
    EXPECT_EQ(ask("Hg0"), "OK");
    EXPECT_EQ(ask("vMustReplyEmpty"), "");
    EXPECT_EQ(ask("qTStatus"), "");  // unknown queries: empty reply
    // After no-ack mode, nothing but replies.
    EXPECT_EQ(ask("QStartNoAckMode"), "OK");
    EXPECT_EQ(last_acks, "+");
    EXPECT_EQ(ask("qAttached"), "1");
    EXPECT_EQ(last_acks, "");
}

// GDB's own recording (record full) finds the inferior of a thread only by
// its process: with multiprocess offered, every thread id names process 1.
TEST_F(GdbServer, ThreadIdsNameTheProcessWhenGdbOffersMultiprocess) {
    struct Case {
        const char* gdb_features;
        const char* thread;  // in qC, qfThreadInfo and stop replies
        const char* exit_reply;
        std::vector<std::pair<const char*, const char*>> t_packets;
    } cases[] = {
        {"swbreak+", "1", "W00", {{"T1", "OK"}, {"T01", "OK"}, {"T2", "E01"}, {"Tp1.1", "OK"}}},
        {"multiprocess+;swbreak+",
         "p1.1",
         "W00;process:1",
         {{"Tp1.1", "OK"}, {"Tp01.01", "OK"}, {"Tp2.1", "E01"}, {"Tp1.2", "E01"}, {"T1", "OK"}, {"T-1", "E01"}}},
    };
    for (const Case& c : cases) {
        FakeTarget t;
        Server s{t};
        auto one = [&](const std::string& body) {
            s.receive(gdb::frame(body));
            const auto replies = parse(s.take_output()).replies;
            return replies.empty() ? std::string("<none>") : replies.back();
        };
        const std::string supported = one(std::string("qSupported:") + c.gdb_features);
        EXPECT_EQ(supported.find("multiprocess+") != std::string::npos, std::string(c.thread) == "p1.1");
        EXPECT_EQ(one("qC"), std::string("QC") + c.thread);
        EXPECT_EQ(one("qfThreadInfo"), std::string("m") + c.thread);
        EXPECT_NE(one("?").find(std::string(";thread:") + c.thread + ";"), std::string::npos) << c.thread;
        for (const auto& [packet, reply] : c.t_packets)
            EXPECT_EQ(one(packet), reply) << c.gdb_features << " " << packet;
        s.exited(0);
        EXPECT_EQ(parse(s.take_output()).replies.at(0), c.exit_reply);
    }
}

TEST_F(GdbServer, NackResendsTheLastReply) {
    ask("qC");
    server.receive("-");
    const Output o = parse(server.take_output());
    ASSERT_EQ(o.replies.size(), 1u);
    EXPECT_EQ(o.replies[0], "QC1");
}

TEST_F(GdbServer, TargetDescriptionAndMemoryMapArriveInPieces) {
    const std::string xml = transfer("qXfer:features:read:target.xml:");
    EXPECT_EQ(xml, gdb::target_xml());
    EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-profile\">"), std::string::npos);
    EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-system\">"), std::string::npos);
    // Order matters: it is the g packet's order.
    std::size_t at = 0;
    for (const char* name :
         {"r0", "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "basepri", "faultmask", "control"}) {
        const auto found = xml.find(std::string("name=\"") + name + "\"", at);
        ASSERT_NE(found, std::string::npos) << name;
        at = found;
    }
    EXPECT_EQ(transfer("qXfer:memory-map:read::"), target.memory_map_xml());
    EXPECT_EQ(ask("qXfer:features:read:other.xml:0,40"), "E00");
}

TEST_F(GdbServer, RegistersReadAndWriteInDescriptionOrder) {
    std::string expected;
    for (int r = 0; r < gdb::kRegCount; ++r) expected += le_hex(target.regs[static_cast<std::size_t>(r)]);
    EXPECT_EQ(ask("g"), expected);
    EXPECT_EQ(ask("p10"), le_hex(target.regs[gdb::Xpsr]));
    EXPECT_EQ(ask("P13=01000000"), "OK");  // primask
    EXPECT_EQ(target.regs[gdb::Primask], 1u);
    EXPECT_EQ(ask("Pf=78563412"), "OK");
    EXPECT_EQ(target.regs[gdb::Pc], 0x12345678u);

    std::string all;
    for (int r = 0; r < gdb::kRegCount; ++r) all += le_hex(0xA0000000u + static_cast<unsigned>(r));
    EXPECT_EQ(ask("G" + all), "OK");
    for (int r = 0; r < gdb::kRegCount; ++r)
        EXPECT_EQ(target.regs[static_cast<std::size_t>(r)], 0xA0000000u + static_cast<unsigned>(r));
}

TEST_F(GdbServer, MemoryReadsAndWrites) {
    EXPECT_EQ(ask("m8000000,4"), "00010203");
    EXPECT_EQ(ask("m80000fe,4"), "feff");  // only the readable part
    EXPECT_EQ(ask("m30000000,4"), "E0e");  // nothing there
    EXPECT_EQ(ask("m20000000,0"), "");
    EXPECT_EQ(ask("M20000010,3:a1b2c3"), "OK");
    EXPECT_EQ(ask("m20000010,3"), "a1b2c3");
    EXPECT_EQ(ask("M30000000,1:00"), "E0e");  // nothing there
    // A long run of zeros comes back run-length encoded; the reply decodes to the bytes.
    EXPECT_EQ(ask("m20000080,40"), std::string(128, '0'));
}

TEST_F(GdbServer, BinaryWriteUnescapesFramingCharacters) {
    const std::string data = std::string("}#$*\x00\xff", 6);
    EXPECT_EQ(ask("X20000020,0:"), "OK");  // GDB's probe for X support
    EXPECT_EQ(ask("X20000020,6:" + gdb::escape_binary(data)), "OK");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&target.ram[0x20]), 6), data);
    EXPECT_EQ(ask("X20000020,5:" + gdb::escape_binary(data)), "E01");  // length does not match the data
}

TEST_F(GdbServer, BreakpointsAndWatchpointsReachTheTarget) {
    ask("qSupported:swbreak+;hwbreak+");
    EXPECT_EQ(ask("Z1,8000100,2"), "OK");
    EXPECT_EQ(ask("Z0,8000200,2"), "OK");
    EXPECT_EQ(ask("Z0,8000200,2"), "OK");  // twice is once
    EXPECT_EQ(target.breakpoints, (std::vector<std::uint32_t>{0x8000100, 0x8000200}));
    EXPECT_EQ(ask("Z2,20000010,4"), "OK");
    EXPECT_EQ(ask("Z3,20000020,1"), "OK");
    EXPECT_EQ(ask("Z4,20000030,2"), "OK");
    ASSERT_EQ(target.watchpoints.size(), 3u);
    EXPECT_EQ(target.watchpoints[0], (gdb::Watchpoint{gdb::WatchKind::Write, 0x20000010, 4}));
    EXPECT_EQ(target.watchpoints[1].kind, gdb::WatchKind::Read);
    EXPECT_EQ(target.watchpoints[2].kind, gdb::WatchKind::Access);

    // Hardware breakpoint stop.
    EXPECT_EQ(ask("c"), "<none>");
    EXPECT_EQ(target.resumes, "c");
    target.regs[gdb::Pc] = 0x8000100;
    server.stopped({gdb::StopEvent::Why::Breakpoint});
    auto stop = parse(server.take_output()).replies;
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].rfind("T05hwbreak:;", 0), 0u) << stop[0];
    EXPECT_NE(stop[0].find("0f:00010008;"), std::string::npos) << stop[0];  // pc comes with the stop
    // Software breakpoint stop.
    ask("c");
    target.regs[gdb::Pc] = 0x8000200;
    server.stopped({gdb::StopEvent::Why::Breakpoint});
    stop = parse(server.take_output()).replies;
    EXPECT_EQ(stop.at(0).rfind("T05swbreak:;", 0), 0u) << stop[0];
    // Watchpoint stop reports the kind and the address.
    for (auto [kind, name] : {std::pair{gdb::WatchKind::Write, "watch"},
                              {gdb::WatchKind::Read, "rwatch"},
                              {gdb::WatchKind::Access, "awatch"}}) {
        ask("c");
        server.stopped({gdb::StopEvent::Why::Watch, kind, 0x20000012});
        stop = parse(server.take_output()).replies;
        EXPECT_EQ(stop.at(0).rfind(std::string("T05") + name + ":20000012;", 0), 0u) << stop[0];
    }
    EXPECT_EQ(ask("?").rfind("T05awatch:20000012;", 0), 0u);  // ? repeats the last stop

    EXPECT_EQ(ask("z1,8000100,2"), "OK");
    EXPECT_EQ(ask("z2,20000010,4"), "OK");
    EXPECT_EQ(target.breakpoints, (std::vector<std::uint32_t>{0x8000200}));
    EXPECT_EQ(target.watchpoints.size(), 2u);
}

// GDB on ARM steps the accessing instruction after every watch stop, with the
// watchpoint removed; the access already happened, so that step must not run
// another instruction. A stepi with the watchpoint inserted runs one.
TEST_F(GdbServer, StepAfterAWatchStop) {
    ask("Z2,20000010,4");
    ask("c");
    server.stopped({gdb::StopEvent::Why::Watch, gdb::WatchKind::Write, 0x20000012});
    server.take_output();
    target.resumes.clear();
    EXPECT_EQ(ask("s"), "<none>");  // watchpoint still in: a real step
    EXPECT_EQ(target.resumes, "s");
    server.stopped({gdb::StopEvent::Why::Watch, gdb::WatchKind::Write, 0x20000012});
    server.take_output();
    target.resumes.clear();
    ask("z2,20000010,4");
    EXPECT_EQ(ask("vCont;s:1").substr(0, 3), "T05");  // GDB's step over the watchpoint
    EXPECT_EQ(target.resumes, "");
    EXPECT_FALSE(server.running());
    EXPECT_EQ(ask("s"), "<none>");  // the next step is a real one again
    EXPECT_EQ(target.resumes, "s");
}

TEST_F(GdbServer, RunControl) {
    struct Case {
        const char* packet;
        const char* resumes;
    } cases[] = {{"c", "c"},       {"s", "s"},           {"C05", "c"},        {"S05", "s"},
                 {"vCont;c", "c"}, {"vCont;s:1;c", "s"}, {"vCont;C05:1", "c"}};
    for (const Case& c : cases) {
        target.resumes.clear();
        EXPECT_EQ(ask(c.packet), "<none>") << c.packet;  // the reply is the later stop
        EXPECT_EQ(target.resumes, c.resumes) << c.packet;
        EXPECT_TRUE(server.running());
        server.stopped({gdb::StopEvent::Why::Step});
        EXPECT_FALSE(server.running());
        EXPECT_EQ(parse(server.take_output()).replies.at(0).substr(0, 3), "T05");
    }
    EXPECT_EQ(ask("vCont?"), "vCont;c;C;s;S");
    // c with an address resumes there.
    ask("c8000040");
    EXPECT_EQ(target.regs[gdb::Pc], 0x8000040u);
    // Ctrl+C while running stops at once with SIGINT.
    server.receive("\x03");
    EXPECT_EQ(target.halts, 1);
    EXPECT_FALSE(server.running());
    auto replies = parse(server.take_output()).replies;
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].substr(0, 3), "T02");
    // Ctrl+C while halted does nothing.
    server.receive("\x03");
    EXPECT_EQ(target.halts, 1);
    EXPECT_EQ(server.take_output(), "");
}

TEST_F(GdbServer, MonitorCommandsPrintThenAnswerOk) {
    auto replies = ask_all("qRcmd," + gdb::to_hex("reset"));
    EXPECT_EQ(target.resets, 1);
    ASSERT_GE(replies.size(), 2u);
    EXPECT_EQ(replies.back(), "OK");
    EXPECT_EQ(replies[0][0], 'O');
    EXPECT_NE(gdb::from_hex(replies[0].substr(1)).value_or("").find("reset"), std::string::npos);

    replies = ask_all("qRcmd," + gdb::to_hex("stats"));
    std::string text;
    for (std::size_t i = 0; i + 1 < replies.size(); ++i) text += gdb::from_hex(replies[i].substr(1)).value_or("?");
    EXPECT_NE(text.find("fake: 42 instructions"), std::string::npos) << text;
    EXPECT_NE(text.find("packets"), std::string::npos) << text;

    replies = ask_all("qRcmd," + gdb::to_hex("frobnicate"));
    EXPECT_EQ(replies.back(), "OK");
    EXPECT_NE(gdb::from_hex(replies[0].substr(1)).value_or("").find("unknown"), std::string::npos);
}

// The text a monitor command printed (its O packets), and whether it ended in OK.
std::string monitor_text(const std::vector<std::string>& replies) {
    std::string text;
    for (std::size_t i = 0; i + 1 < replies.size(); ++i) text += gdb::from_hex(replies[i].substr(1)).value_or("?");
    EXPECT_EQ(replies.empty() ? "" : replies.back(), "OK");
    return text;
}

TEST_F(GdbServer, MonitorTableResetVariantsHaltResumeRegChip) {
    const std::string help = monitor_text(ask_all("qRcmd," + gdb::to_hex("help")));
    for (const char* line : {"monitor reset [halt|init|run]", "monitor halt", "monitor resume", "monitor reg [BLOCK]",
                             "monitor chip", "monitor stats", "monitor help"})
        EXPECT_NE(help.find(line), std::string::npos) << line << " missing in\n" << help;

    // reset, reset halt and reset init keep the target halted; reset run lets it go.
    for (const char* halting : {"reset", "reset halt", "reset init", "  reset   halt "}) {
        target.resumes.clear();
        EXPECT_NE(monitor_text(ask_all("qRcmd," + gdb::to_hex(halting))).find("halted"), std::string::npos) << halting;
        EXPECT_EQ(target.resumes, "") << halting;
        EXPECT_FALSE(server.free_running());
    }
    EXPECT_EQ(target.resets, 4);
    EXPECT_NE(monitor_text(ask_all("qRcmd," + gdb::to_hex("reset sideways"))).find("takes halt, init or run"),
              std::string::npos);
    EXPECT_EQ(target.resets, 4);
    monitor_text(ask_all("qRcmd," + gdb::to_hex("reset run")));
    EXPECT_EQ(target.resets, 5);
    EXPECT_EQ(target.resumes, "c");
    EXPECT_TRUE(server.free_running());
    EXPECT_FALSE(server.running());  // GDB did not resume it: no stop reply is owed
    // A breakpoint hit while GDB takes the target for halted is not reported.
    server.stopped({gdb::StopEvent::Why::Breakpoint});
    EXPECT_EQ(server.take_output(), "");
    EXPECT_FALSE(server.free_running());

    // resume, then halt; a halt of a halted target changes nothing.
    target.resumes.clear();
    monitor_text(ask_all("qRcmd," + gdb::to_hex("resume")));
    EXPECT_EQ(target.resumes, "c");
    monitor_text(ask_all("qRcmd," + gdb::to_hex("halt")));
    EXPECT_EQ(target.halts, 1);
    EXPECT_FALSE(server.free_running());
    monitor_text(ask_all("qRcmd," + gdb::to_hex("halt")));
    EXPECT_EQ(target.halts, 1);

    EXPECT_EQ(monitor_text(ask_all("qRcmd," + gdb::to_hex("reg I2C1"))), "registers of 'I2C1'\n");
    EXPECT_EQ(monitor_text(ask_all("qRcmd," + gdb::to_hex("reg"))), "registers of ''\n");
    EXPECT_EQ(monitor_text(ask_all("qRcmd," + gdb::to_hex("chip"))), "chip: 16 registers\n");
}

// GDB's load: erase, write (binary), done; a plain memory write to flash is
// refused with a reason GDB can show.
TEST_F(GdbServer, FlashIsProgrammedByLoadAndNotWritten) {
    EXPECT_EQ(ask("vFlashErase:08000000,10"), "OK");
    for (int i = 0; i < 16; ++i) EXPECT_EQ(target.flash[static_cast<std::size_t>(i)], 0xFF);
    EXPECT_EQ(target.flash[16], 16);
    EXPECT_EQ(ask(std::string("vFlashWrite:08000004:\x01}\x03}\x5d", 26)), "OK");  // '}' '#' escaped
    EXPECT_EQ(target.flash[4], 0x01);
    EXPECT_EQ(target.flash[5], '#');
    EXPECT_EQ(target.flash[6], '}');
    EXPECT_EQ(ask("vFlashDone"), "OK");
    EXPECT_EQ(target.flash_log, "EWD");
    EXPECT_EQ(ask("vFlashDone"), "OK");  // nothing to finish
    EXPECT_EQ(target.flash_log, "EWD");

    const std::string refused = ask("M08000000,4:00000000");
    EXPECT_EQ(refused.substr(0, 2), "E.") << refused;
    EXPECT_NE(refused.find("load"), std::string::npos) << refused;
    EXPECT_EQ(target.flash[0], 0xFF);
    EXPECT_EQ(ask("M10000000,1:00"), "E0e");  // not flash: the plain error
    EXPECT_EQ(ask("vFlashErase:20000000,10"), "E0e");
    EXPECT_EQ(ask("vFlashErase:08000000"), "E01");
    EXPECT_EQ(ask("vFlashWrite:zz:00"), "E01");
    EXPECT_EQ(ask("vFlashWrite:08000000"), "E01");
}

TEST_F(GdbServer, DetachAndKillEndTheConnection) {
    {
        FakeTarget t;
        Server s(t);
        s.receive(gdb::frame("D"));
        EXPECT_EQ(parse(s.take_output()).replies.at(0), "OK");
        EXPECT_EQ(s.end(), Server::End::Detach);
    }
    {
        FakeTarget t;
        Server s(t);
        s.receive(gdb::frame("k"));
        EXPECT_EQ(s.end(), Server::End::Kill);
    }
    {
        FakeTarget t;
        Server s(t);
        s.receive(gdb::frame("vKill;1"));
        EXPECT_EQ(parse(s.take_output()).replies.at(0), "OK");
        EXPECT_EQ(s.end(), Server::End::Kill);
    }
    server.exited(0);
    EXPECT_EQ(parse(server.take_output()).replies.at(0), "W00");
    server.exited(2);
    EXPECT_EQ(parse(server.take_output()).replies.at(0), "X02");
}

// Broken and hostile input: every case ends in an error reply, a NAK, an empty
// (unsupported) reply, or a dropped connection, and the server answers the
// next packet as before unless it dropped the connection.
TEST_F(GdbServer, HostilePackets) {
    enum class Expect { Reply, Nack, Drop, Nothing };
    struct Case {
        const char* name;
        std::string bytes;
        Expect expect;
        std::string reply;  // for Expect::Reply
    };
    std::string junk;
    for (int b = 0; b < 256; ++b)
        if (b != '$' && b != '+' && b != '-' && b != 3) junk += static_cast<char>(b);
    const Case cases[] = {
        {"bad checksum", "$g#00", Expect::Nack, ""},
        {"checksum digits missing", "$g#", Expect::Nothing, ""},
        {"oversized packet", "$" + std::string(gdb::kMaxPacket + 100, 'm') + "#00", Expect::Drop, ""},
        {"binary junk between packets", junk, Expect::Nothing, ""},
        {"memory read of 4 GB", gdb::frame("m0,ffffffff"), Expect::Reply, "E01"},
        {"memory read past the top of memory", gdb::frame("mffffff00,200"), Expect::Reply, "E01"},
        {"memory read one byte over the limit", gdb::frame("m20000000,801"), Expect::Reply, "E01"},
        {"memory read, address too long", gdb::frame("m120000000,4"), Expect::Reply, "E01"},
        {"memory read without length", gdb::frame("m20000000"), Expect::Reply, "E01"},
        {"memory write, odd hex", gdb::frame("M20000000,2:abc"), Expect::Reply, "E01"},
        {"memory write, length and data differ", gdb::frame("M20000000,4:ab"), Expect::Reply, "E01"},
        {"memory write of 4 GB", gdb::frame("M20000000,ffffffff:00"), Expect::Reply, "E01"},
        {"binary write, dangling escape", gdb::frame("X20000000,1:}"), Expect::Reply, "E01"},
        {"register number out of range", gdb::frame("p99"), Expect::Reply, "E01"},
        {"register write, short value", gdb::frame("P0=1234"), Expect::Reply, "E01"},
        {"register write, no value", gdb::frame("P0"), Expect::Reply, "E01"},
        {"all registers, too short", gdb::frame("G0011"), Expect::Reply, "E01"},
        {"breakpoint without address", gdb::frame("Z0"), Expect::Reply, "E01"},
        {"breakpoint, garbage address", gdb::frame("Z0,xyz,2"), Expect::Reply, "E01"},
        {"watchpoint of length 0", gdb::frame("Z2,20000000,0"), Expect::Reply, "E01"},
        {"watchpoint past the top of memory", gdb::frame("Z2,fffffff0,100"), Expect::Reply, "E01"},
        {"unknown breakpoint type", gdb::frame("Z9,20000000,4"), Expect::Reply, ""},
        {"xfer offset beyond the document", gdb::frame("qXfer:features:read:target.xml:ffff,10"), Expect::Reply, "E01"},
        {"xfer without offset", gdb::frame("qXfer:features:read:target.xml:"), Expect::Reply, "E01"},
        {"monitor command, bad hex", gdb::frame("qRcmd,7"), Expect::Reply, "E01"},
        {"vCont with an unknown action", gdb::frame("vCont;x"), Expect::Reply, "E01"},
        {"continue at a garbage address", gdb::frame("cxyz"), Expect::Reply, "E01"},
        {"unknown packet", gdb::frame("\x01\x02\xfe"), Expect::Reply, ""},
        {"empty packet", gdb::frame(""), Expect::Reply, ""},
    };
    for (const Case& c : cases) {
        FakeTarget t;
        Server s(t);
        s.receive(c.bytes);
        const Output o = parse(s.take_output());
        switch (c.expect) {
        case Expect::Drop: EXPECT_EQ(s.end(), Server::End::Drop) << c.name; continue;
        case Expect::Nack:
            EXPECT_EQ(o.acks, "-") << c.name;
            EXPECT_TRUE(o.replies.empty()) << c.name;
            break;
        case Expect::Nothing:
            EXPECT_EQ(o.acks, "") << c.name;
            EXPECT_TRUE(o.replies.empty()) << c.name;
            break;
        case Expect::Reply:
            EXPECT_EQ(o.acks, "+") << c.name;
            ASSERT_EQ(o.replies.size(), 1u) << c.name;
            EXPECT_EQ(o.replies[0], c.reply) << c.name;
            break;
        }
        EXPECT_EQ(s.end(), Server::End::None) << c.name;
        EXPECT_FALSE(s.running()) << c.name;
        EXPECT_TRUE(t.resumes.empty()) << c.name;
        EXPECT_EQ(t.ram, FakeTarget().ram) << c.name << ": memory changed";
        // Still in step: a packet that cut into the case's own bytes ends with this one.
        s.receive(gdb::frame("qC"));
        const Output next = parse(s.take_output());
        ASSERT_FALSE(next.replies.empty()) << c.name;
        EXPECT_EQ(next.replies.back(), "QC1") << c.name;
    }
}

TEST_F(GdbServer, BreakpointAndWatchpointFloodsAreBounded) {
    for (std::uint32_t i = 0; i < Server::kMaxBreakpoints; ++i) {
        char p[32];
        std::snprintf(p, sizeof p, "Z1,%x,2", 0x8000000 + 2 * i);
        ASSERT_EQ(ask(p), "OK");
    }
    EXPECT_EQ(ask("Z1,9000000,2"), "E1c");
    for (std::uint32_t i = 0; i < Server::kMaxWatchpoints; ++i) {
        char p[32];
        std::snprintf(p, sizeof p, "Z2,%x,4", 0x20000000 + 4 * i);
        ASSERT_EQ(ask(p), "OK");
    }
    EXPECT_EQ(ask("Z3,20000000,4"), "E1c");
    EXPECT_EQ(target.breakpoints.size(), Server::kMaxBreakpoints);
    EXPECT_EQ(target.watchpoints.size(), Server::kMaxWatchpoints);
}

// bs and bc reach a target that goes back in time, which qSupported offers
// then only; the stop at the start of the history says so.
TEST_F(GdbServer, ReverseStepAndContinue) {
    EXPECT_EQ(ask("qSupported:swbreak+").find("Reverse"), std::string::npos);
    EXPECT_EQ(ask("bs"), "");  // not offered: unsupported
    EXPECT_TRUE(target.reverses.empty());
    target.reversible = true;
    const std::string supported = ask("qSupported:swbreak+");
    EXPECT_NE(supported.find(";ReverseStep+;ReverseContinue+"), std::string::npos) << supported;
    EXPECT_EQ(ask("bs"), "<none>");  // the stop reply comes when the target stops
    EXPECT_TRUE(server.running());
    server.stopped(gdb::StopEvent{gdb::StopEvent::Why::Step});
    EXPECT_EQ(parse(server.take_output()).replies.at(0).substr(0, 3), "T05");
    EXPECT_EQ(ask("bc"), "<none>");
    gdb::StopEvent begin{gdb::StopEvent::Why::Step};
    begin.history_begin = true;
    server.stopped(begin);
    EXPECT_EQ(parse(server.take_output()).replies.at(0).substr(0, 19), "T05replaylog:begin;");
    EXPECT_EQ(target.reverses, "sc");
    EXPECT_EQ(ask("bx"), "");
}

}  // namespace
