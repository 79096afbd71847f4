#include "script_run.hpp"

#include <signal.h>

#include <sstream>

namespace wiringpisim_test {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

testsupport::Child start(const std::string& trace_path, const Env& env, const std::vector<std::string>& steps) {
    testsupport::Program program;
    program.env = testsupport::environment_without("VESKEL_SIM_");
    std::erase_if(program.env, [](const std::string& v) { return v.rfind("WIRINGPI_CODES=", 0) == 0; });
    Env all = env;
    all.emplace("VESKEL_SIM_TRACE", trace_path);
    for (const auto& [name, value] : all) program.env.push_back(name + "=" + value);
    program.argv = {WIRINGPI_SIM_SCRIPT};
    program.argv.insert(program.argv.end(), steps.begin(), steps.end());
    return testsupport::spawn_program(std::move(program));
}

}  // namespace

ScriptProcess::ScriptProcess(const TempDir& dir, const Env& env, const std::vector<std::string>& steps)
    : trace_path_(dir.file("trace")), child_(start(trace_path_, env, steps)) {}

Outcome ScriptProcess::wait() {
    const testsupport::Ending ending = child_.finish(kScriptTimeLimit);
    Outcome o;
    o.status = ending.exited ? ending.status : 128 + ending.term_signal;
    o.timed_out = ending.timed_out;
    o.out = lines_of(child_.out());
    o.err = child_.err();
    o.trace_text = read_file(trace_path_);
    for (const auto& l : lines_of(o.trace_text)) {
        const std::size_t blank = l.find(' ');
        o.trace.push_back({std::stod(l.substr(0, blank)), l.substr(blank + 1)});
    }
    return o;
}

Outcome run_script(const Env& env, const std::vector<std::string>& steps) {
    TempDir dir("wiringpi-sim");
    return ScriptProcess(dir, env, steps).wait();
}

std::vector<std::string> i2c_events(const Outcome& o) {
    std::vector<std::string> events;
    for (const auto& t : o.trace) {
        if (t.event.rfind("I2C ", 0) == 0) events.push_back(t.event.substr(4));
    }
    return events;
}

}  // namespace wiringpisim_test
