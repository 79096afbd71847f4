// The shared runner on its own: the paths the suites rarely take (a child
// that outlives its limit, floods a pipe, throws or dies by a signal).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include "test_files.hpp"
#include "test_process.hpp"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

TEST(SupportFork, CapturesEachStreamAndTheExitStatus) {
    Child child = fork_child([](int report_fd) {
        std::fputs("to out", stdout);
        std::fputs("to err", stderr);
        write_all(report_fd, "to report");
        return 5;
    });
    const Ending e = child.finish(10s);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 5);
    EXPECT_FALSE(e.timed_out);
    EXPECT_EQ(child.out(), "to out");
    EXPECT_EQ(child.err(), "to err");
    EXPECT_EQ(child.report(), "to report");
}

// More than a pipe holds on every stream at once: the parent must read while
// the child writes, or both wait for ever.
TEST(SupportFork, ReadsAllStreamsWhileTheChildWrites) {
    const std::string big(1 << 20, 'x');
    Child child = fork_child([&](int report_fd) {
        write_all(STDOUT_FILENO, big);
        write_all(STDERR_FILENO, big);
        write_all(report_fd, big);
        return 0;
    });
    const Ending e = child.finish(20s);
    ASSERT_TRUE(e.exited && e.status == 0);
    EXPECT_EQ(child.out().size(), big.size());
    EXPECT_EQ(child.err().size(), big.size());
    EXPECT_EQ(child.report().size(), big.size());
}

TEST(SupportFork, AnExceptionEndsTheChildNotTheTest) {
    Child child = fork_child([](int) -> int { throw std::runtime_error("boom"); });
    const Ending e = child.finish(10s);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, kUncaughtInChild);
    EXPECT_EQ(child.err(), "uncaught exception in the child: boom\n");
}

TEST(SupportFork, ASignalEndsItAndIsReported) {
    Child child = fork_child([](int) {
        ::pause();
        return 0;
    });
    EXPECT_TRUE(child.running());
    child.signal(SIGTERM);
    const Ending e = child.finish(10s);
    EXPECT_FALSE(e.exited);
    EXPECT_EQ(e.term_signal, SIGTERM);
    EXPECT_FALSE(e.timed_out);
}

TEST(SupportFork, KilledAtTheTimeLimitEvenWhenStopped) {
    Child child = fork_child([](int) {
        ::pause();
        return 0;
    });
    child.signal(SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    const Ending e = child.finish(200ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(e.timed_out);
    EXPECT_FALSE(e.exited);
    EXPECT_EQ(e.term_signal, SIGKILL);
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 3s);
}

TEST(SupportFork, CpuTimeOfTheChild) {
    Child child = fork_child([](int) {
        // Spin on the child's own CPU clock, so a loaded machine cannot starve it.
        auto cpu_ns = [] {
            timespec t{};
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
            return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
        };
        const std::int64_t until = cpu_ns() + 150'000'000;
        volatile unsigned spin = 0;
        while (cpu_ns() < until) spin = spin + 1;
        return 0;
    });
    const Ending e = child.finish(10s);
    ASSERT_TRUE(e.exited);
    EXPECT_GE(e.cpu(), 100ms);
}

TEST(SupportSpawn, ExactEnvironmentArgumentsAndStatus) {
    ::setenv("SUPPORT_TEST_DROPPED", "1", 1);
    std::vector<std::string> env = environment_without("SUPPORT_TEST_");
    for (const auto& e : env) EXPECT_NE(e.rfind("SUPPORT_TEST_", 0), 0u) << e;
    ::unsetenv("SUPPORT_TEST_DROPPED");
    env.push_back("SUPPORT_TEST_GIVEN=yes");
    Child child = spawn_program({.argv = {"/bin/sh", "-c",
                                          "echo \"$SUPPORT_TEST_GIVEN-$SUPPORT_TEST_DROPPED-$0\"; "
                                          "echo oops >&2; read line && exit 4; exit 3",
                                          "arg0"},
                                 .env = env});
    const Ending e = child.finish(10s);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 3);  // standard input is /dev/null: `read` meets its end at once
    EXPECT_EQ(child.out(), "yes--arg0\n");
    EXPECT_EQ(child.err(), "oops\n");
}

TEST(SupportSpawn, WatcherSeesTheOutputAndCanSignal) {
    bool signalled = false;
    Child child = spawn_program({.argv = {"/bin/sh", "-c", "echo ready; exec /bin/sleep 20"}, .env = {}});
    const Ending e = child.finish(10s, [&](const Running& r) {
        if (!signalled && r.out == "ready\n") {
            ::kill(r.pid, SIGINT);
            signalled = true;
        }
    });
    EXPECT_TRUE(signalled);
    EXPECT_FALSE(e.timed_out);
    EXPECT_EQ(e.term_signal, SIGINT);  // at its default action, whatever the runner had set
}

TEST(SupportFiles, TempDirWriteReadAndRemoval) {
    std::string where;
    {
        TempDir dir("support-test");
        where = dir.path();
        write_file(dir.file("a"), "text\n");
        EXPECT_EQ(read_file(dir.file("a")), "text\n");
        EXPECT_EQ(read_file(dir.file("missing")), "");
        EXPECT_THROW(write_file(dir.file("no/such/folder"), "x"), std::runtime_error);
    }
    EXPECT_NE(::access(where.c_str(), F_OK), 0);
}

}  // namespace
