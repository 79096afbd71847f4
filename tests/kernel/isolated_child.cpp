#include "isolated_child.hpp"

#include <cstdio>
#include <exception>

#include "test_process.hpp"

namespace kerneltest {
namespace {

constexpr int kSkipStatus = 77;
constexpr int kErrorStatus = 78;

int child_main(const std::function<std::string()>& body, int report_fd) {
    int status = 0;
    std::string text;
    try {
        text = body();
    } catch (const ChildSkip& skip) {
        text = skip.what();
        status = kSkipStatus;
    } catch (const std::exception& error) {
        text = std::string("error in the child: ") + error.what();
        status = kErrorStatus;
    }
    testsupport::write_all(report_fd, text);
    return status;
}

}  // namespace

ChildResult run_in_child(const std::function<std::string()>& body) {
    testsupport::Child child = testsupport::fork_child([&](int report_fd) { return child_main(body, report_fd); });
    const testsupport::Ending ending = child.finish(kChildTimeLimit);
    ChildResult result;
    result.exited = ending.exited;
    result.status = ending.exited ? ending.status : ending.term_signal;
    result.out = child.out();
    result.err = child.err();
    result.report = child.report();
    result.skipped = result.exited && result.status == kSkipStatus;
    return result;
}

std::string shown(const std::string& bytes) {
    std::string text = "\"";
    for (const unsigned char c : bytes) {
        switch (c) {
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '"': text += "\\\""; break;
        case '\\': text += "\\\\"; break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                text += static_cast<char>(c);
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                text += hex;
            }
        }
    }
    return text + "\"";
}

}  // namespace kerneltest
