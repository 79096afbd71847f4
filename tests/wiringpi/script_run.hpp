// Runs the wiringpi_sim_script program with simulator settings and collects
// what it left behind: exit status, standard output and error, the trace.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace wiringpisim_test {

struct TraceLine {
    double ms;           // first field
    std::string event;   // the rest: "I2C A2+ 02+", "INT 0", "SIGINT"
};

struct Outcome {
    int status = -1;     // exit status, or 128 + signal number
    std::vector<std::string> out;   // stdout lines
    std::string err;
    std::string trace_text;
    std::vector<TraceLine> trace;
};

using Env = std::map<std::string, std::string>;

// A fresh directory for one test's files, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// Starts the script program; the environment is the test's own without any
// VESKEL_SIM_* variable, plus `env`, plus VESKEL_SIM_TRACE into `dir`.
class ScriptProcess {
public:
    ScriptProcess(const TempDir& dir, const Env& env, const std::vector<std::string>& steps);
    pid_t pid() const { return pid_; }
    Outcome wait();

private:
    std::string out_path_, err_path_, trace_path_;
    pid_t pid_ = -1;
};

Outcome run_script(const Env& env, const std::vector<std::string>& steps);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// Only the I2C events ("A2+ 02+ ..."), in order.
std::vector<std::string> i2c_events(const Outcome& o);

}  // namespace wiringpisim_test
