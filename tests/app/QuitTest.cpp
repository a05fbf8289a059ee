#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Runs the quit probe, sends `sig` once it is ready, and collects its output and exit status.
struct ProbeRun {
    std::string output;
    int status = -1;
    std::chrono::milliseconds took{};
    bool ended = false;  // closed its output before the deadline
};

// Reads what the probe writes until it closes its output; false when `deadline` passed first.
bool readUntilClosed(int fd, std::string& into, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool(const std::string&)>& stopAt = {}) {
    char buffer[256];
    for (;;) {
        if (stopAt && stopAt(into)) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return !stopAt;
        into.append(buffer, size_t(n));
    }
}

ProbeRun runProbe(const std::string& phase, int sig) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        std::string probe = std::string(QUORVEL_QUIT_PROBE);
        ::execl(probe.c_str(), probe.c_str(), phase.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    ProbeRun run;
    // A generous bound (five runs fit in the test's timeout), there only to end a probe that hangs with what it
    // printed rather than at the suite's timeout.
    const auto deadline = std::chrono::steady_clock::now() + 50s;
    std::string started;
    const bool ready = readUntilClosed(
        out[0], started, deadline, [](const std::string& text) { return text.find("ready\n") != std::string::npos; });
    auto start = std::chrono::steady_clock::now();
    if (ready && sig) ::kill(pid, sig);
    if (ready) run.output = started.substr(started.find("ready\n") + 6);
    run.ended = ready && readUntilClosed(out[0], run.output, deadline);
    if (!run.ended) ::kill(pid, SIGKILL);
    ::close(out[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (!ready) run.output = started;
    return run;
}

TEST(QuitTest, EverySignalAndStateEndsCleanlyAfterTheRecordingIsSaved) {
    struct Case {
        const char* phase;
        int sig;
        const char* expected;
        bool waits;
    };
    const Case cases[] = {
        {"idle", SIGTERM, "stopped-for-termination 0 state-idle 1", false},
        {"recording", SIGTERM, "stopped-for-termination 1 state-idle 1", true},
        {"starting", SIGTERM, "stopped-for-termination 1 state-idle 1", true},
        {"stopping", SIGINT, "stopped-for-termination 1 state-idle 1", true},
        {"menu", 0, "stopped-for-termination 0 state-idle 1", false},
    };
    for (const auto& c : cases) {
        auto run = runProbe(c.phase, c.sig);
        ASSERT_TRUE(run.ended) << c.phase << ": the probe did not end; it printed: " << run.output;
        EXPECT_EQ(run.status, 0) << c.phase << ": " << run.output;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << c.phase << ": " << run.output;
        if (c.waits) EXPECT_GE(run.took, 300ms) << c.phase << ": quitting must wait until the meeting is saved";
        else EXPECT_LT(run.took, 5s) << c.phase << ": a queued meeting's processing must not hold up quitting";
    }
}

}  // namespace
