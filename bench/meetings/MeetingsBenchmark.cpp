// Time and peak memory of speaker diarization and AAC compression on 10 and 60 minutes of synthetic
// two-voice call audio. Each measurement runs in a child process, so its peak resident size is its own.
//   meetings_bench [minutes ...]   (default: 10 60)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "diarization/DiarizerManager.h"
#include "diarization/FrameScore.h"
#include "meetings/AudioCompression.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

struct Measurement {
    double seconds = 0;
    double peakMegabytes = 0;
    bool ok = false;
};

// Runs `work` in a child; the child reports through its exit status and a line on the pipe.
Measurement measure(const std::function<std::string()>& work, std::string& report) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        int status = 0;
        std::string line;
        try {
            line = work();
        } catch (const std::exception& e) {
            line = std::string("failed: ") + e.what();
            status = 1;
        }
        if (write(pipeFds[1], line.data(), line.size()) < 0) status = 1;
        _exit(status);
    }
    close(pipeFds[1]);
    char buffer[512];
    ssize_t n;
    report.clear();
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    Measurement m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

fs::path fixture(int minutes, fs::path& truth) {
    fs::path folder = QUORVEL_BENCH_DATA;
    fs::create_directories(folder);
    fs::path audio = folder / ("two-voices-" + std::to_string(minutes) + "min.caf");
    truth = folder / ("two-voices-" + std::to_string(minutes) + "min.txt");
    if (!fs::exists(audio) || !fs::exists(truth)) {
        std::printf("generating %d minutes of two-voice audio ...\n", minutes);
        std::fflush(stdout);
        std::string command = std::string("'") + QUORVEL_BENCH_SCRIPT + "' " + std::to_string(minutes) + " '" +
                              audio.string() + ".tmp.caf' '" + truth.string() + "'";
        if (std::system(command.c_str()) != 0) return {};
        fs::rename(audio.string() + ".tmp.caf", audio);
    }
    return audio;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> durations;
    for (int i = 1; i < argc; ++i) durations.push_back(std::atoi(argv[i]));
    if (durations.empty()) durations = {10, 60};

    int failures = 0;
    for (int minutes : durations) {
        fs::path truth;
        fs::path audio = fixture(minutes, truth);
        if (audio.empty()) {
            std::printf("%d min: could not generate the fixture (espeak-ng and sox needed)\n", minutes);
            ++failures;
            continue;
        }
        std::string report;
        Measurement d = measure(
            [&] {
                diarization::DiarizerManager manager;
                manager.prepareModels();
                std::vector<diarization::testing::Turn> found;
                for (const auto& s : manager.process(audio).segments) found.push_back({s.start, s.end, s.speakerId});
                auto want = diarization::testing::readTruth(truth.string());
                char line[160];
                std::snprintf(line, sizeof line, "%d speakers, frame error %.1f %%",
                              diarization::testing::countSpeakers(found),
                              100.0 * diarization::testing::frameError(want, found, 0.25));
                return std::string(line);
            },
            report);
        std::printf("diarization  %3d min: %6.2f s, peak %6.1f MB  (%s)\n", minutes, d.seconds, d.peakMegabytes,
                    report.c_str());
        failures += d.ok ? 0 : 1;

        fs::path destination = audio.parent_path() / ("system-" + std::to_string(minutes) + "min.m4a");
        Measurement c = measure(
            [&] {
                compressAudio(audio, destination);
                char line[160];
                std::snprintf(line, sizeof line, "%.1f MB -> %.1f MB", static_cast<double>(fs::file_size(audio)) / 1e6,
                              static_cast<double>(fs::file_size(destination)) / 1e6);
                return std::string(line);
            },
            report);
        std::printf("compression  %3d min: %6.2f s, peak %6.1f MB  (%s)\n", minutes, c.seconds, c.peakMegabytes,
                    report.c_str());
        failures += c.ok ? 0 : 1;
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
