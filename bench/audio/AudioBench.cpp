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
#include "testing/ManualExecutor.h"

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

// The minute of speech as a 48 kHz stereo device delivers it, in 4,096-frame buffers.
std::vector<AudioBuffer> asDeviceAudio(const std::vector<AudioBuffer>& speech) {
    const AudioFormat mono48{SampleType::float32, 48000, 1, true};
    const AudioFormat stereo48{SampleType::float32, 48000, 2, true};
    auto upsampler = BufferConverter::make(analysisFormat(), mono48);
    std::vector<float> mono;
    for (const AudioBuffer& buffer : speech)
        if (auto up = upsampler->convert(buffer))
            mono.insert(mono.end(), up->floatChannelData(0), up->floatChannelData(0) + up->frameLength());
    std::vector<AudioBuffer> buffers;
    for (std::size_t offset = 0; offset < mono.size(); offset += 4096) {
        const auto frames = std::uint32_t(std::min<std::size_t>(4096, mono.size() - offset));
        AudioBuffer buffer(stereo48, frames);
        buffer.setFrameLength(frames);
        auto samples = buffer.floatStorage();
        for (std::size_t i = 0; i < frames; ++i) samples[2 * i] = samples[2 * i + 1] = mono[offset + i];
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

// `count` sources at once, as in a meeting: each a capture thread handing device buffers to its
// pipeline (conversion, metering, a recording file) and on to its own engine.
void sources(int count, const std::vector<AudioBuffer>& device, PocketSphinxRecognizer& recognizer) {
    ManualExecutor exec;
    ScopedMainExecutor scope(exec);
    const fs::path dir = fs::temp_directory_path() / ("quorvel-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<std::unique_ptr<AudioSourcePipeline>> pipelines;
    std::vector<std::shared_ptr<OnDeviceSpeechEngine>> engines;
    for (int i = 0; i < count; ++i) {
        pipelines.push_back(std::make_unique<AudioSourcePipeline>(
            allAudioSources[std::size_t(i % 2)], dir / ("source" + std::to_string(i) + ".caf"), exec.now()));
        engines.push_back(OnDeviceSpeechEngine::create(recognizer.makeDecoder("en-US"), "en-US"));
        std::lock_guard lock(pipelines.back()->lock);
        pipelines.back()->attach(engines.back());
    }

    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::vector<double> captureCpu(std::size_t(count), 0.0);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            const double before = threadCpuSeconds();
            AudioSourcePipeline& pipeline = *pipelines[std::size_t(i)];
            for (const AudioBuffer& buffer : device) {
                std::lock_guard lock(pipeline.lock);
                pipeline.process(buffer);
            }
            captureCpu[std::size_t(i)] = threadCpuSeconds() - before;
        });
    for (auto& t : threads) t.join();
    std::vector<Task<void>> finishing;
    for (auto& engine : engines) finishing.push_back(engine->finish());
    exec.runUntil([&] { return std::all_of(finishing.begin(), finishing.end(), [](auto& t) { return t.isDone(); }); },
                  std::chrono::minutes(10));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = processCpuSeconds() - cpuBefore;
    double pipelineCpu = 0;
    for (double c : captureCpu) pipelineCpu += c;

    int finals = 0;
    for (auto& engine : engines) {
        auto stream = engine->events();
        Task<void> reader = spawn([stream, &finals]() -> Task<void> {
            while (auto event = co_await stream.next()) finals += event->isFinal();
        });
        exec.runUntil([&] { return reader.isDone(); });
    }
    const double minutes = double(kSeconds) / 60.0;
    std::printf("%d source%s: pipeline CPU %.0f ms per minute of audio per source; engine real-time factor %.3f "
                "(%.1f s for %d s of audio), engine CPU %.1f s per minute of audio per engine; %d finals\n",
                count, count > 1 ? "s" : "", 1000 * pipelineCpu / count / minutes, wall / kSeconds, wall, kSeconds,
                (cpu - pipelineCpu) / count / minutes, finals);
    pipelines.clear();
    fs::remove_all(dir);
}

}  // namespace

int main() {
    PocketSphinxRecognizer recognizer;
    if (!recognizer.model("en-US") || !std::ifstream(kSpeech)) {
        std::fprintf(stderr, "audio_bench: needs pocketsphinx-en-us and pocketsphinx-testdata\n");
        return 1;
    }
    const auto device = asDeviceAudio(minuteOfSpeech());
    for (int count : {1, 2}) sources(count, device, recognizer);
    return 0;
}
