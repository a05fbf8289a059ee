// Speed of the audio path per minute of audio: the on-device engine's real-time factor and the
// pipeline's CPU time (conversion from 48 kHz stereo, metering, recording), with one and with two
// sources at once, as in a meeting.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "audio/AudioSourcePipeline.h"
#include "audio/OnDeviceSpeechEngine.h"
#include "core/async/Executor.h"
#include "platform/linux/speech/PocketSphinxRecognizer.h"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

constexpr int kSeconds = 60;
constexpr const char* kSpeech = "/usr/share/pocketsphinx/test/data/goforward.raw";

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One minute of speech: the test recording again and again, a second of silence after each.
std::vector<AudioBuffer> minuteOfSpeech() {
    std::ifstream in(kSpeech, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::int16_t> speech(bytes.size() / 2);
    std::memcpy(speech.data(), bytes.data(), speech.size() * 2);
    std::vector<float> minute;
    while (minute.size() < std::size_t(kSeconds) * 16000) {
        for (std::int16_t s : speech) minute.push_back(float(s) / 32768.0f);
        minute.insert(minute.end(), 16000, 0.0f);
    }
    minute.resize(std::size_t(kSeconds) * 16000);
    std::vector<AudioBuffer> buffers;
    for (std::size_t offset = 0; offset < minute.size(); offset += 1365) {
        const auto frames = std::uint32_t(std::min<std::size_t>(1365, minute.size() - offset));
        AudioBuffer buffer(analysisFormat(), frames);
        buffer.setFrameLength(frames);
        std::copy_n(minute.data() + offset, frames, buffer.floatChannelData(0));
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

// The same minute as a 48 kHz stereo device delivers it, in 4,096-frame buffers.
std::vector<AudioBuffer> minuteOfDeviceAudio() {
    const AudioFormat device{SampleType::float32, 48000, 2, true};
    std::vector<AudioBuffer> buffers;
    const std::size_t total = std::size_t(kSeconds) * 48000;
    for (std::size_t offset = 0; offset < total; offset += 4096) {
        const auto frames = std::uint32_t(std::min<std::size_t>(4096, total - offset));
        AudioBuffer buffer(device, frames);
        buffer.setFrameLength(frames);
        auto samples = buffer.floatStorage();
        for (std::size_t i = 0; i < frames; ++i) {
            const float value = 0.3f * float(std::sin(double(offset + i) * 0.05));
            samples[2 * i] = value;
            samples[2 * i + 1] = -value;
        }
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

void engines(int count, const std::vector<AudioBuffer>& minute, PocketSphinxRecognizer& recognizer) {
    ManualExecutor exec;
    ScopedMainExecutor scope(exec);
    std::vector<std::shared_ptr<OnDeviceSpeechEngine>> running;
    for (int i = 0; i < count; ++i) running.push_back(OnDeviceSpeechEngine::create(recognizer.makeDecoder("en-US"), "en-US"));

    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    for (auto& engine : running) {
        std::int64_t position = 0;
        for (const AudioBuffer& buffer : minute) {
            engine->feed(buffer, position);
            position += buffer.frameLength();
        }
    }
    std::vector<Task<void>> finishing;
    for (auto& engine : running) finishing.push_back(engine->finish());
    exec.runUntil([&] { return std::all_of(finishing.begin(), finishing.end(), [](auto& t) { return t.isDone(); }); },
                  std::chrono::minutes(10));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = processCpuSeconds() - cpuBefore;
    int finals = 0;
    for (auto& engine : running) {
        auto stream = engine->events();
        Task<void> reader = spawn([stream, &finals]() -> Task<void> {
            while (auto event = co_await stream.next()) finals += event->isFinal();
        });
        exec.runUntil([&] { return reader.isDone(); });
    }
    std::printf("engine  %d concurrent: real-time factor %.3f (%.1f s wall for %d s of audio each), CPU %.1f s per "
                "minute of audio, %d finals\n",
                count, wall / kSeconds, wall, kSeconds, cpu / count * 60.0 / kSeconds, finals);
}

void pipelines(int count, const std::vector<AudioBuffer>& minute, bool record) {
    const fs::path dir = fs::temp_directory_path() / ("quorvel-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<double> cpu(std::size_t(count), 0.0);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            std::optional<fs::path> file;
            if (record) file = dir / ("source" + std::to_string(i) + ".caf");
            AudioSourcePipeline pipeline(i == 0 ? AudioSource::microphone : AudioSource::system, file, Clock::now());
            // No engine: held audio is capped at 30 s, as before an engine attaches.
            const double before = threadCpuSeconds();
            for (const AudioBuffer& buffer : minute) {
                std::lock_guard lock(pipeline.lock);
                pipeline.process(buffer);
            }
            cpu[std::size_t(i)] = threadCpuSeconds() - before;
        });
    for (auto& t : threads) t.join();
    double total = 0;
    for (double c : cpu) total += c;
    std::printf("pipeline %d concurrent%s: CPU %.1f ms per minute of 48 kHz stereo audio per source\n", count,
                record ? ", recording" : "", 1000 * total / count * 60.0 / kSeconds);
    fs::remove_all(dir);
}

}  // namespace

int main() {
    PocketSphinxRecognizer recognizer;
    if (!recognizer.model("en-US") || !std::ifstream(kSpeech)) {
        std::fprintf(stderr, "audio_bench: needs pocketsphinx-en-us and pocketsphinx-testdata\n");
        return 1;
    }
    const auto speech = minuteOfSpeech();
    const auto device = minuteOfDeviceAudio();
    for (int count : {1, 2}) {
        pipelines(count, device, false);
        pipelines(count, device, true);
    }
    for (int count : {1, 2}) engines(count, speech, recognizer);
    return 0;
}
