// Runs a piece of test code in a forked child with its own stdout and stderr,
// so code that prints, exits or changes the mount namespace cannot touch the
// test process. The parent gets the exit status, both outputs and a report
// text the child's code returns. The forking and reading is the shared
// runner's (tests/support); this adds skips and the report text.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace kerneltest {

// Thrown in the child when the machine cannot give what the test needs.
class ChildSkip : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr std::chrono::seconds kChildTimeLimit{60};

struct ChildResult {
    bool exited = false;  // false: killed by a signal
    int status = -1;      // exit status, or the signal number
    std::string out;      // everything the child wrote to stdout
    std::string err;      // ... and to stderr
    std::string report;   // what the body returned (or the skip / error reason)
    bool skipped = false;
};

// body runs in the child; its result becomes ChildResult::report and the child
// ends with status 0. A body that ends the process itself leaves the report empty.
// A child still running after kChildTimeLimit is killed (SIGKILL).
ChildResult run_in_child(const std::function<std::string()>& body);

// Bytes as C text: "in\n" -> "\"in\\n\"", other non-printables as \xNN.
std::string shown(const std::string& bytes);

}  // namespace kerneltest
