// Bytes from a GDB peer: the packet reader and the command server behind it,
// against a target without a CPU (registers, 256 bytes of flash and of RAM).
#include <cstddef>
#include <cstdint>

#include "fake_target.hpp"
#include "gdb/gdb_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    gdbtest::FakeTarget target;
    gdb::Server server(target);
    // In two reads, so that a packet may be cut between them; a resumed
    // target stops in between, as the emulator's would.
    const std::size_t first = size / 2;
    server.receive(data, first);
    if (server.running()) server.stopped({gdb::StopEvent::Why::Watch, gdb::WatchKind::Write, 0x20000010});
    if (server.end() == gdb::Server::End::None) server.receive(data + first, size - first);
    static_cast<void>(server.take_output());
    return 0;
}
