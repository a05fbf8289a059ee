#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::testing {

// Runs a command and returns its exit status (-1 when it could not run).
inline int runCommand(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A PulseAudio daemon of the test's own on a socket in a private folder, so tests can change
// defaults and remove devices without touching the session's sound server. Devices: null
// sinks "call_a" (48 kHz stereo, default) and "call_b" (44.1 kHz mono), and FIFO sources
// "mic_a" (16 kHz mono, default) and "mic_b" (48 kHz stereo). Stopped by its pid.
class PrivatePulseServer {
public:
    PrivatePulseServer() {
        char pattern[] = "/tmp/quorvel-pulse-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        std::filesystem::create_directories(dir_ / "run");
        chmod((dir_ / "run").c_str(), 0700);
        std::ofstream config(dir_ / "test.pa");
        config << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir_ / "native").string()
               << "\n"
               << "load-module module-null-sink sink_name=call_a rate=48000 channels=2\n"
               << "load-module module-null-sink sink_name=call_b rate=44100 channels=1\n"
               << "load-module module-pipe-source source_name=mic_a file=" << fifo("mic_a")
               << " format=s16le rate=16000 channels=1\n"
               << "load-module module-pipe-source source_name=mic_b file=" << fifo("mic_b")
               << " format=s16le rate=48000 channels=2 source_properties=device.description=SecondMicrophone\n"
               << "set-default-sink call_a\nset-default-source mic_a\n";
        config.close();

        const std::string file = (dir_ / "test.pa").string();
        const std::string logFile = "--log-target=file:" + (dir_ / "pa.log").string();
        std::vector<std::string> args{"pulseaudio",
                                      "-n",
                                      "-F",
                                      file,
                                      "--daemonize=no",
                                      "--exit-idle-time=-1",
                                      "--disable-shm=yes",
                                      "--use-pid-file=no",
                                      logFile,
                                      "--log-level=notice"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env{"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                     "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = 0;
            return;
        }
        for (int i = 0; i < 250 && !ready_; ++i) {
            ready_ = pactl({"info"}) == 0;
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    ~PrivatePulseServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    bool ready() const { return ready_; }
    std::string address() const { return "unix:" + (dir_ / "native").string(); }
    std::string fifo(const std::string& source) const { return (dir_ / (source + ".fifo")).string(); }

    int pactl(std::vector<std::string> args) const {
        args.insert(args.begin(), {"pactl", "-s", address()});
        return runCommand(args);
    }
    // Unloads the module that made `device` (a sink or source name).
    int unload(const std::string& device) const { return pactl({"unload-module", moduleOf(device)}); }

    // Writes 16-bit samples into a FIFO source; the pipe source is not paced, so they arrive at once.
    bool feed(const std::string& source, const std::vector<short>& samples) const {
        const int fd = open(fifo(source).c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return false;
        const auto* bytes = reinterpret_cast<const char*>(samples.data());
        std::size_t left = samples.size() * sizeof(short);
        while (left > 0) {
            const ssize_t n = write(fd, bytes, left);
            if (n < 0) {
                if (errno == EAGAIN) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                close(fd);
                return false;
            }
            bytes += n;
            left -= std::size_t(n);
        }
        close(fd);
        return true;
    }

private:
    std::string moduleOf(const std::string& device) const {
        const std::string command = "pactl -s " + address() + " list short modules";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return {};
        char line[512];
        std::string found;
        while (fgets(line, sizeof line, pipe))
            if (std::string(line).find("_name=" + device + " ") != std::string::npos)
                found = std::to_string(atoi(line));
        pclose(pipe);
        return found;
    }

    std::filesystem::path dir_;
    pid_t pid_ = 0;
    bool ready_ = false;
};

}  // namespace quorvel::testing
