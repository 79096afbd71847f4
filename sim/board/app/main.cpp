// veskel-fw-emu: runs veskel-fw.elf on an emulated STM32F103RB board.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/emulator.hpp"

namespace {
int flushed_stdout() {
    if (std::fflush(stdout) == 0) return board::exit_status::kStopped;
    std::fprintf(stderr, "veskel-fw-emu: cannot write standard output: %s\n", std::strerror(errno));
    return board::exit_status::kFailed;
}
}  // namespace

int main(int argc, char** argv) {
    // Before anything else: a signal during start-up stops cleanly too.
    board::install_stop_handlers();
    board::Options options;
    const board::ParseResult parsed = board::parse_options(argc, argv, options);
    switch (parsed.action) {
    case board::ParseResult::Action::Help: std::fputs(board::usage_text().c_str(), stdout); return flushed_stdout();
    case board::ParseResult::Action::Version:
        std::printf("%s\n", board::version_text().c_str());
        return flushed_stdout();
    case board::ParseResult::Action::Refuse:
        std::fprintf(stderr, "veskel-fw-emu: %s\n%s", parsed.message.c_str(), board::usage_text().c_str());
        return board::exit_status::kRefused;
    case board::ParseResult::Action::Run: break;
    }
    return board::run_emulator(options);
}
