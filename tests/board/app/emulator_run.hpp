// Runs veskel-fw-emu as a child process and collects what it produced.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class EmulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("board-e2e-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path file(const std::string& name) const { return dir_ / name; }

    // Options as on the command line; --trace is added.
    EmulatorRun run(const std::string& options, const std::string& image = VESKEL_FW_ELF) {
        const auto out = file("console"), err = file("stderr"), trace = file("trace");
        std::filesystem::remove(trace);
        const std::string cmd = std::string(VESKEL_FW_EMU) + " " + options + " --trace " + trace.string() + " " +
                                image + " > " + out.string() + " 2> " + err.string();
        EmulatorRun r;
        const int raw = std::system(cmd.c_str());
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.console = slurp(out);
        r.stop_line = slurp(err);
        std::istringstream lines(slurp(trace));
        for (std::string line; std::getline(lines, line);) r.trace.push_back(line);
        return r;
    }

    // A run without a stop time (paced unless `options` say --fast), ended by
    // `sig` after `after` of wall time; killed if it has not stopped 20 s later
    // (status -2).
    EmulatorRun run_until_signal(int sig, std::chrono::milliseconds after, std::vector<std::string> options = {},
                                 const std::string& image = VESKEL_FW_ELF) {
        const auto out = file("console"), err = file("stderr");
        options.insert(options.begin(), VESKEL_FW_EMU);
        options.push_back(image);
        std::vector<char*> argv;
        for (std::string& arg : options) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::execv(VESKEL_FW_EMU, argv.data());
            ::_exit(127);
        }
        std::this_thread::sleep_for(after);
        ::kill(pid, sig);
        int raw = 0;
        bool ended = false;
        for (int waited = 0; waited < 2000 && !(ended = ::waitpid(pid, &raw, WNOHANG) == pid); ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &raw, 0);
        }
        EmulatorRun r;
        r.status = !ended ? -2 : WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.console = slurp(out);
        r.stop_line = slurp(err);
        return r;
    }

private:
    std::filesystem::path dir_;
};

}  // namespace boardtest
