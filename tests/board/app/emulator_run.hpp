// Runs veskel-fw-emu as a child process and collects what it produced.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_files.hpp"
#include "test_process.hpp"

namespace boardtest {

struct EmulatorRun {
    int status = -1;
    std::string console;    // standard output, byte for byte
    std::string stop_line;  // standard error
    std::vector<std::string> trace;
};

// The figure before `label` on the --stats line ("42 ticks replayed"); -1 if absent.
inline long long stats_figure(const std::string& stop_line, const std::string& label) {
    const auto at = stop_line.find(" " + label);
    if (at == std::string::npos) return -1;
    const auto start = stop_line.find_last_of(' ', at - 1);
    return std::stoll(stop_line.substr(start + 1, at - start - 1));
}

// The first line of standard error: where the run stopped.
inline std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The emulator as started from the command line: `options` split at blanks,
// with the test's own environment.
inline testsupport::Program emulator_program(const std::vector<std::string>& options, const std::string& image) {
    testsupport::Program p;
    p.argv = {VESKEL_FW_EMU};
    p.argv.insert(p.argv.end(), options.begin(), options.end());
    p.argv.push_back(image);
    for (char** e = environ; *e != nullptr; ++e) p.env.emplace_back(*e);
    return p;
}

inline std::vector<std::string> words(const std::string& options) {
    std::vector<std::string> out;
    std::istringstream in(options);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// What an ended run gives: its exit status (-1 after a signal, -2 when it
// had to be killed at the time limit) and its two streams.
inline EmulatorRun ended(testsupport::Child& child, std::chrono::milliseconds time_limit) {
    const testsupport::Ending end = child.finish(time_limit);
    EmulatorRun r;
    r.status = end.timed_out ? -2 : end.exited ? end.status : -1;
    r.console = child.out();
    r.stop_line = child.err();
    return r;
}

// Sends `sig` once `after` of wall time has passed, reading the child's output meanwhile.
inline void signal_after(testsupport::Child& child, int sig, std::chrono::milliseconds after) {
    const auto until = std::chrono::steady_clock::now() + after;
    while (std::chrono::steady_clock::now() < until) child.read_for(std::chrono::milliseconds(10));
    child.signal(sig);
}

class EmulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '-';  // a parameterised test's name
        dir_ = std::make_unique<testsupport::TempDir>("board-e2e-" + name);
    }
    void TearDown() override { dir_.reset(); }

    std::filesystem::path file(const std::string& name) const { return dir_->file(name); }

    // Options as on the command line; --trace is added.
    EmulatorRun run(const std::string& options, const std::string& image = VESKEL_FW_ELF) {
        const auto trace = file("trace");
        std::filesystem::remove(trace);
        std::vector<std::string> args = words(options);
        args.insert(args.end(), {"--trace", trace.string()});
        testsupport::Child child = testsupport::spawn_program(emulator_program(args, image));
        EmulatorRun r = ended(child, std::chrono::minutes(10));
        std::istringstream lines(testsupport::read_file(trace));
        for (std::string line; std::getline(lines, line);) r.trace.push_back(line);
        return r;
    }

    // A run without a stop time (paced unless `options` say --fast), ended by
    // `sig` after `after` of wall time; killed if it has not stopped 20 s later
    // (status -2).
    EmulatorRun run_until_signal(int sig, std::chrono::milliseconds after, std::vector<std::string> options = {},
                                 const std::string& image = VESKEL_FW_ELF) {
        testsupport::Child child = testsupport::spawn_program(emulator_program(options, image));
        signal_after(child, sig, after);
        return ended(child, std::chrono::seconds(20));
    }

private:
    std::unique_ptr<testsupport::TempDir> dir_;
};

}  // namespace boardtest
