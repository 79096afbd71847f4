#include "script_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace wiringpisim_test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wiringpi-sim-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace

ScriptProcess::ScriptProcess(const TempDir& dir, const Env& env, const std::vector<std::string>& steps)
    : out_path_(dir.path("stdout")), err_path_(dir.path("stderr")), trace_path_(dir.path("trace")) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("VESKEL_SIM_", 0) != 0) env_text.emplace_back(*e);
    }
    Env all = env;
    all.emplace("VESKEL_SIM_TRACE", trace_path_);
    for (const auto& [name, value] : all) env_text.push_back(name + "=" + value);

    std::vector<std::string> args{WIRINGPI_SIM_SCRIPT};
    args.insert(args.end(), steps.begin(), steps.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
}

Outcome ScriptProcess::wait() {
    Outcome o;
    int status = 0;
    waitpid(pid_, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = lines_of(read_file(out_path_));
    o.err = read_file(err_path_);
    o.trace_text = read_file(trace_path_);
    for (const auto& l : lines_of(o.trace_text)) {
        const std::size_t blank = l.find(' ');
        o.trace.push_back({std::stod(l.substr(0, blank)), l.substr(blank + 1)});
    }
    return o;
}

Outcome run_script(const Env& env, const std::vector<std::string>& steps) {
    TempDir dir;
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
