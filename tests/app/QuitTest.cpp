#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Runs the quit probe, sends `sig` once it is ready, and collects its output and exit status.
struct ProbeRun {
    std::string output;
    int status = -1;
    std::chrono::milliseconds took{};
};

ProbeRun runProbe(const std::string& phase, int sig) {
    int out[2];
    if (::pipe(out) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        std::string probe = std::string(QUORVEL_QUIT_PROBE);
        ::execl(probe.c_str(), probe.c_str(), phase.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    ProbeRun run;
    FILE* in = ::fdopen(out[0], "r");
    char line[256];
    bool ready = false;
    while (!ready && std::fgets(line, sizeof line, in)) ready = std::string(line) == "ready\n";
    auto start = std::chrono::steady_clock::now();
    if (ready && sig) ::kill(pid, sig);
    while (std::fgets(line, sizeof line, in)) run.output += line;
    std::fclose(in);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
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
        EXPECT_EQ(run.status, 0) << c.phase << ": " << run.output;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << c.phase << ": " << run.output;
        if (c.waits) EXPECT_GE(run.took, 300ms) << c.phase << ": quitting must wait until the meeting is saved";
        else EXPECT_LT(run.took, 5s) << c.phase << ": a queued meeting's processing must not hold up quitting";
    }
}

}  // namespace
