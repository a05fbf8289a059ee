// The meeting recorder's CPU cost per minute of a call with both sources live (the capture callback, the
// pipelines with their files, two on-device engines, the segment log and the live echo filter), and the
// processing of a long two-speaker meeting without the AI steps on one core (speaker identification,
// compression of both recordings, turns). Each measurement runs in a child process, so its CPU time and
// peak resident size are its own.
//   meetings_recorder_bench [recording minutes] [meeting minutes]   (default: 3 60)

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>

#include "audio/CaptureBackend.h"
#include "audio/RecordPermission.h"
#include "audio/SpeechRecognizer.h"
#include "core/Logger.h"
#include "core/SettingsStore.h"
#include "core/async/Executor.h"
#include "diarization/FrameScore.h"
#include "fakes/audio/FakeCaptureBackend.h"
#include "meetings/MeetingProcessor.h"
#include "meetings/MeetingRecorder.h"
#include "meetings/MeetingStore.h"
#include "meetings/SegmentLog.h"
#include "platform/linux/speech/PocketSphinxRecognizer.h"
#include "testing/ManualExecutor.h"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace std::chrono_literals;

namespace {

struct Measurement {
    double wallSeconds = 0;
    double cpuSeconds = 0;
    double peakMegabytes = 0;
    bool ok = false;
};

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// Runs `work` in a child; its one-line report comes back through a pipe.
Measurement measure(const std::function<std::string()>& work, std::string& report) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        int status = 0;
        std::string line;
        try {
            line = work();
        } catch (const std::exception& e) {
            line = std::string("failed: ") + e.what();
            status = 1;
        }
        if (write(fds[1], line.data(), line.size()) < 0) status = 1;
        _exit(status);
    }
    close(fds[1]);
    char buffer[512];
    ssize_t n;
    report.clear();
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, std::size_t(n));
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    Measurement m;
    m.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    m.peakMegabytes = double(usage.ru_maxrss) / 1024.0;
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

std::vector<float> readMono(const fs::path& file, std::int64_t maxFrames) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) throw std::runtime_error("can't read " + file.string());
    std::vector<float> samples(std::size_t(std::min<std::int64_t>(info.frames, maxFrames)) * info.channels);
    sf_readf_float(f, samples.data(), sf_count_t(samples.size() / info.channels));
    sf_close(f);
    if (info.channels > 1) {
        std::vector<float> mono(samples.size() / info.channels);
        for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = samples[i * info.channels];
        return mono;
    }
    return samples;
}

class GrantedPermission final : public RecordPermission {
public:
    RecordPermissionStatus status() override { return RecordPermissionStatus::granted; }
    Task<bool> request() override { co_return true; }
};

// A recording of `minutes` of call: the call audio arrives as 48 kHz stereo (as a sound server's monitor
// gives it), the microphone as 16 kHz mono, in 100 ms buffers at six times real time.
std::string recordCall(const fs::path& audio, int minutes) {
    Logger::setStderrEnabled(false);
    ManualExecutor executor;
    ScopedMainExecutor scope(executor);
    SettingsStore::setShared(std::make_shared<InMemorySettingsStore>());
    setRecordPermission(std::make_shared<GrantedPermission>());
    setSpeechRecognizer(std::make_shared<PocketSphinxRecognizer>());
    auto mic = std::make_shared<FakeCaptureBackend::Shared>();
    auto call = std::make_shared<FakeCaptureBackend::Shared>();
    setCaptureBackendFactory([mic, call](AudioSource source) {
        return std::make_unique<FakeCaptureBackend>(source == AudioSource::system ? call : mic);
    });
    char pattern[] = "/tmp/quorvel-recorder-bench-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    MeetingStore store(fs::path(pattern) / "Meetings");
    auto recorder = MeetingRecorder::create(store, {});

    const std::vector<float> speech = readMono(audio, std::int64_t(minutes) * 60 * 16000);
    recorder->toggle();
    if (!executor.runUntil([&] { return recorder->state->is(MeetingRecorder::State::Kind::recording); }, 60s))
        throw std::runtime_error("the recording didn't start");

    const AudioFormat callFormat{SampleType::float32, 48000, 2, true};
    const AudioFormat micFormat{SampleType::float32, 16000, 1, true};
    AudioBuffer callBuffer(callFormat, 4800);
    AudioBuffer micBuffer(micFormat, 1600);
    const auto begin = std::chrono::steady_clock::now();
    const std::size_t blocks = speech.size() / 1600;
    for (std::size_t b = 0; b < blocks; ++b) {
        const float* in = speech.data() + b * 1600;
        float* out = callBuffer.floatChannelData(0);
        for (std::size_t i = 0; i < 4800; ++i) out[2 * i] = out[2 * i + 1] = in[i / 3];
        callBuffer.setFrameLength(4800);
        // The user answers with the other half of the conversation, a little quieter (no echo of the same words).
        const float* other = speech.data() + ((b + blocks / 2) % blocks) * 1600;
        for (std::size_t i = 0; i < 1600; ++i) micBuffer.floatChannelData(0)[i] = 0.7f * other[i];
        micBuffer.setFrameLength(1600);
        FakeCaptureBackend::deliver(*call, callBuffer);
        FakeCaptureBackend::deliver(*mic, micBuffer);
        executor.runUntilIdle();
        std::this_thread::sleep_until(begin + (b + 1) * std::chrono::microseconds(100000 / 6));
    }
    auto stopping = recorder->stop(false);
    if (!executor.runUntil([&] { return stopping.isDone(); }, 300s)) throw std::runtime_error("the stop hung");
    std::size_t segments = 0;
    for (const auto& m : store.meetings.get()) segments += readSegments(store.segmentsURL(m.id)).size();
    fs::remove_all(pattern);
    char line[160];
    std::snprintf(line, sizeof line, "%zu segments logged", segments);
    return line;
}

// Processes a meeting of two `minutes`-long recordings whose call audio holds two voices.
std::string processMeeting(const fs::path& audio, const fs::path& truthFile) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof one, &one);
    Logger::setStderrEnabled(false);
    ManualExecutor executor;
    ScopedMainExecutor scope(executor);
    auto settings = std::make_shared<InMemorySettingsStore>();
    settings->setBool("meetingCleanupEnabled", false);
    settings->setBool("meetingSummaryEnabled", false);
    SettingsStore::setShared(settings);
    char pattern[] = "/tmp/quorvel-processing-bench-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    MeetingStore store(fs::path(pattern) / "Meetings");
    Meeting meeting = store.create("en-US", std::chrono::system_clock::now());
    const fs::path folder = store.root() / meeting.id;
    fs::copy_file(audio, folder / "system.caf");
    fs::copy_file(audio, folder / "microphone.caf");
    {
        SegmentLog log(store.segmentsURL(meeting.id));
        int n = 0;
        for (const auto& turn : diarization::testing::readTruth(truthFile.string())) {
            const bool mine = ++n % 4 == 0;
            log.append(
                {Uuid::random(), mine ? AudioSource::microphone : AudioSource::system, turn.start, turn.end,
                 mine ? "I think we should move that to next week" : "the team reviewed the spring budget today"});
        }
    }
    MeetingProcessor processor(store);
    processor.enqueue(meeting.id);
    if (!executor.runUntil([&] { return !processor.isWorking(); }, 900s)) throw std::runtime_error("processing hung");
    auto done = store.meeting(meeting.id);
    if (!done || done->status != Meeting::Status::ready || !done->processingNotes.empty())
        throw std::runtime_error("processing had problems");
    const std::string turns = std::to_string(fs::file_size(store.turnsURL(meeting.id)) / 1024);
    fs::remove_all(pattern);
    return "ready, turns.json " + turns + " KiB";
}

}  // namespace

int main(int argc, char** argv) {
    const int recordingMinutes = argc > 1 ? std::atoi(argv[1]) : 3;
    const int meetingMinutes = argc > 2 ? std::atoi(argv[2]) : 60;
    int failures = 0;
    std::string report;

    fs::path truth;
    fs::path shortAudio = fixture(10, truth);
    if (shortAudio.empty()) {
        std::printf("could not generate the fixtures (espeak-ng and sox needed)\n");
        return 1;
    }
    Measurement r = measure([&] { return recordCall(shortAudio, recordingMinutes); }, report);
    std::printf("recording   %3d min: %6.2f s CPU, %5.2f s CPU per minute, peak %6.1f MB  (%s)\n", recordingMinutes,
                r.cpuSeconds, r.cpuSeconds / recordingMinutes, r.peakMegabytes, report.c_str());
    failures += r.ok ? 0 : 1;

    fs::path longTruth;
    fs::path longAudio = fixture(meetingMinutes, longTruth);
    if (longAudio.empty()) return 1;
    Measurement p = measure([&] { return processMeeting(longAudio, longTruth); }, report);
    std::printf("processing  %3d min on one core: %6.2f s (goal 45 s), %6.2f s CPU, peak %6.1f MB  (%s)\n",
                meetingMinutes, p.wallSeconds, p.cpuSeconds, p.peakMegabytes, report.c_str());
    failures += p.ok ? 0 : 1;
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}
