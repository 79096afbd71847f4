#include "scenario_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "trace.hpp"

namespace veskel::scenario {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the UTF-8 sequence at text[i], 0 if it is not one.
std::size_t utf8_length(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    unsigned min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > text.size()) return 0;
    unsigned cp = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

std::string attr(std::string_view text) {
    std::string out(1, '"');
    out += xml_escape(text);
    out += '"';
    return out;
}

std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s);
    return text;
}

std::string timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text;
}

std::string suite(const std::string& program, const std::string& name, const std::string& file, bool failed, bool error,
                  double wall, const std::string& inner) {
    const std::string counts = std::string(" tests=\"1\" failures=\"") + (failed ? "1" : "0") + "\" errors=\"" +
                               (error ? "1" : "0") + "\" skipped=\"0\" time=\"" + seconds(wall) + "\"";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=" + attr(program) + counts +
           ">\n  <testsuite name=" + attr(program) + counts + " timestamp=\"" + timestamp() +
           "\">\n    <testcase name=" + attr(name) + " classname=" + attr(program) + " file=" + attr(file) +
           " time=\"" + seconds(wall) + "\">\n" + inner + "    </testcase>\n  </testsuite>\n</testsuites>\n";
}

}  // namespace

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            const std::size_t n = utf8_length(text, i);
            if (n == 0) {
                out += kReplacement;
                ++i;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\t':
        case '\n':
        case '\r': out += c; break;
        default:
            if (u < 0x20 || u == 0x7F)
                out += kReplacement;
            else
                out += c;
        }
        ++i;
    }
    return out;
}

JunitReport::JunitReport(const std::string& path) : path_(path) {
    struct stat st {};
    const std::string not_regular = "JUnit report " + path + " is not a regular file";
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw std::runtime_error(not_regular);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open JUnit report " + path + ": " + std::strerror(errno));
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(not_regular);
    }
}

JunitReport::~JunitReport() {
    if (fd_ >= 0) ::close(fd_);
}

std::string JunitReport::write_all(const std::string& xml) {
    std::string_view left = xml;
    while (!left.empty()) {
        const ssize_t n = ::write(fd_, left.data(), left.size());
        if (n > 0) {
            left.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return "cannot write JUnit report " + path_ + ": " + std::strerror(n < 0 ? errno : EIO);
        }
    }
    if (::close(fd_) != 0) {
        fd_ = -1;
        return "cannot write JUnit report " + path_ + ": " + std::strerror(errno);
    }
    fd_ = -1;
    return {};
}

std::string JunitReport::write_result(const std::string& program, const Engine& engine, double wall_seconds) {
    const Result& r = engine.result();
    const Scenario& sc = engine.scenario();
    std::string inner = "      <properties>\n        <property name=\"virtual_time_ms\" value=\"" +
                        Trace::format_ms(r.t_ns) + "\"/>\n      </properties>\n";
    if (!r.passed) {
        const Step::Kind kind = sc.steps[static_cast<std::size_t>(r.step - 1)].kind;
        inner += "      <failure message=" + attr(r.line) + " type=" + attr(kind_name(kind)) + ">" +
                 xml_escape(r.line) + "</failure>\n";
    }
    std::string out;
    for (const std::string& line : engine.console_tail()) out += line + "\n";
    inner += "      <system-out>" + xml_escape(out) + "</system-out>\n";
    return write_all(suite(program, sc.name, sc.file, !r.passed, false, wall_seconds, inner));
}

std::string JunitReport::write_error(const std::string& program, const std::string& scenario_file,
                                     const std::string& message) {
    const std::string inner =
        "      <error message=" + attr(message) + " type=\"scenario file\">" + xml_escape(message) + "</error>\n";
    return write_all(suite(program, scenario_file, scenario_file, false, true, 0.0, inner));
}

ScenarioRun::ScenarioRun(const std::string& path, const std::string& junit_path, const PinNames& pins,
                         std::string program)
    : program_(std::move(program)), wall_start_(std::chrono::steady_clock::now()) {
    if (!junit_path.empty()) junit_ = std::make_unique<JunitReport>(junit_path);
    try {
        loaded_ = load_scenario(path, pins);
    } catch (const ScenarioError& e) {
        if (junit_) junit_->write_error(program_, path, e.what());
        throw;
    }
}

Engine& ScenarioRun::start(Target& target, std::int64_t start_ns) {
    engine_ = std::make_unique<Engine>(std::move(*loaded_), target, start_ns);
    wall_start_ = std::chrono::steady_clock::now();
    return *engine_;
}

int ScenarioRun::finish(std::int64_t now_ns, const std::string& how, std::string& report_error) {
    if (reported_) return status_;
    reported_ = true;
    engine_->program_ended(now_ns, how);
    const Result& r = engine_->result();
    std::fprintf(stderr, "%s: %s\n", program_.c_str(), r.line.c_str());
    if (junit_) {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
        report_error = junit_->write_result(program_, *engine_, wall);
    }
    status_ = r.passed ? 0 : kScenarioFailedStatus;
    return status_;
}

}  // namespace veskel::scenario
