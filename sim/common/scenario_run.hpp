// One scenario run as a simulator holds it: the file loaded, the engine, the
// JUnit report (opened at the start, so that a bad path is refused before
// anything runs) and the end: one line on standard error and the exit status.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "scenario_engine.hpp"
#include "scenario_file.hpp"

namespace veskel::scenario {

// The exit status of a run whose scenario failed: a step failed, the budget
// ran out, or the program ended first. Neither simulator uses it for anything else.
constexpr int kScenarioFailedStatus = 4;

// A JUnit XML report of one scenario: one <testsuite> with one <testcase>,
// a <failure> (message: the result line) when it failed, an <error> when the
// file could not be used, and the last console lines as <system-out>.
class JunitReport {
public:
    // Creates or truncates path; throws std::runtime_error naming it (also for
    // something that is not a regular file).
    explicit JunitReport(const std::string& path);
    ~JunitReport();
    JunitReport(const JunitReport&) = delete;
    JunitReport& operator=(const JunitReport&) = delete;

    // Each returns an error message, or an empty string once the file is written.
    std::string write_result(const std::string& program, const Engine& engine, double wall_seconds);
    std::string write_error(const std::string& program, const std::string& scenario_file, const std::string& message);

private:
    std::string write_all(const std::string& xml);
    std::string path_;
    int fd_ = -1;
};

class ScenarioRun {
public:
    // Loads the file and opens the report; nothing runs yet. Throws
    // ScenarioError (the file) or std::runtime_error (the report). With a
    // report and a file that does not load, the report says so first.
    ScenarioRun(const std::string& path, const std::string& junit_path, const PinNames& pins, std::string program);

    // The scenario begins at start_ns on the target (which must outlive this).
    Engine& start(Target& target, std::int64_t start_ns = 0);
    Engine& engine() { return *engine_; }
    const Engine& engine_const() const { return *engine_; }
    // The run is over at now: a scenario not finished ends as a failure
    // (`how` says how the program ended). Prints the result line on standard
    // error and writes the report. Returns the scenario's status, 0 or
    // kScenarioFailedStatus; `report_error` gets why the report could not be written.
    int finish(std::int64_t now_ns, const std::string& how, std::string& report_error);

private:
    std::string program_;
    std::unique_ptr<JunitReport> junit_;
    std::optional<Scenario> loaded_;
    std::unique_ptr<Engine> engine_;
    std::chrono::steady_clock::time_point wall_start_;
    bool reported_ = false;
    int status_ = 0;
};

// XML text: &, <, >, " and ' as entities; control characters and bytes that
// are not UTF-8 as U+FFFD.
std::string xml_escape(std::string_view text);

}  // namespace veskel::scenario
