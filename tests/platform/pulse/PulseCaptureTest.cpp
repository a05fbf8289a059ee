#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/AudioSourcePipeline.h"
#include "audio/CaptureError.h"
#include "audio/MicrophoneCapture.h"
#include "audio/SystemAudioCapture.h"
#include "core/Logger.h"
#include "core/async/Executor.h"
#include "fakes/FakeNotifier.h"
#include "audio/OnDeviceSpeechEngine.h"
#include "platform/linux/pulse/PulseCaptureBackend.h"
#include "platform/linux/speech/PocketSphinxRecognizer.h"
#include "PrivatePulseServer.h"
#include "testing/LogCapture.h"
#include "testing/ManualExecutor.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSpeech = "/usr/share/pocketsphinx/test/data/goforward.raw";

// What a capture delivered, seen from its audio thread.
struct Received {
    std::mutex mutex;
    std::vector<AudioFormat> formats;
    std::size_t buffers = 0;
    float peak = 0;

    CaptureBackend::BufferCallback callback() {
        return [this](const AudioBuffer& buffer) {
            std::lock_guard lock(mutex);
            ++buffers;
            if (formats.empty() || formats.back() != buffer.format()) formats.push_back(buffer.format());
            for (std::size_t i = 0; i < std::size_t(buffer.frameLength()) * buffer.format().channels; ++i)
                peak = std::max(peak, std::abs(buffer.floatChannelData(0)[i]));
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return buffers;
    }
    AudioFormat lastFormat() {
        std::lock_guard lock(mutex);
        return formats.empty() ? AudioFormat{} : formats.back();
    }
    float loudestSample() {
        std::lock_guard lock(mutex);
        return peak;
    }
};

std::vector<short> tone(std::size_t frames, std::uint32_t channels) {
    std::vector<short> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::uint32_t c = 0; c < channels; ++c)
            samples[i * channels + c] = short(8000 * std::sin(double(i) * 0.07));
    return samples;
}

struct PrivateServerTest : ::testing::Test {
    ManualExecutor exec;
    ScopedMainExecutor scope{exec};
    ScopedFakeNotifier notifier;
    PrivatePulseServer server;
    Received received;

    void SetUp() override { ASSERT_TRUE(server.ready()) << "the test's own PulseAudio daemon did not start"; }

    std::unique_ptr<PulseCaptureBackend> backend(AudioSource role) {
        return std::make_unique<PulseCaptureBackend>(role, server.address());
    }
    // Device changes arrive from the sound server's thread in real time; restarts then run on
    // the virtual clock.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = Clock::now() + timeout;
        while (!done() && Clock::now() < deadline) {
            exec.runUntilIdle();
            std::this_thread::sleep_for(5ms);
        }
        exec.runUntilIdle();
        return done();
    }
    bool waitForBuffers(std::size_t atLeast) {
        return waitFor([&] { return received.count() >= atLeast; });
    }
};

}  // namespace

TEST_F(PrivateServerTest, MicrophoneRecordsTheDefaultSourceAndFollowsANewDefault) {
    auto owned = backend(AudioSource::microphone);
    PulseCaptureBackend* pulse = owned.get();
    MicrophoneCapture capture(received.callback(), std::move(owned));
    capture.start();
    EXPECT_EQ(pulse->deviceName(), "mic_a");
    ASSERT_TRUE(server.feed("mic_a", tone(16000, 1)));
    ASSERT_TRUE(waitForBuffers(2));
    EXPECT_EQ(received.lastFormat(), (AudioFormat{SampleType::float32, 16000, 1, true}));
    EXPECT_GT(received.loudestSample(), 0.2f);

    ASSERT_EQ(server.pactl({"set-default-source", "mic_b"}), 0);
    ASSERT_TRUE(waitFor([&] { return capture.isRestarting(); })) << "no device change seen";
    exec.advance(200ms);
    EXPECT_FALSE(capture.isRestarting());
    EXPECT_EQ(pulse->deviceName(), "mic_b");
    const std::size_t before = received.count();
    ASSERT_TRUE(server.feed("mic_b", tone(48000, 2)));
    ASSERT_TRUE(waitForBuffers(before + 2));
    EXPECT_EQ(received.lastFormat(), (AudioFormat{SampleType::float32, 48000, 2, true}));
    EXPECT_EQ(pulse->defaultDeviceName(), "SecondMicrophone");
    capture.stop();
}

TEST_F(PrivateServerTest, CallAudioFollowsTheDefaultSink) {
    auto owned = backend(AudioSource::system);
    PulseCaptureBackend* pulse = owned.get();
    SystemAudioCapture capture(received.callback(), std::move(owned));
    capture.start();
    EXPECT_TRUE(capture.clockIsDefaultOutput());
    EXPECT_EQ(pulse->deviceName(), "call_a.monitor");

    ASSERT_EQ(server.pactl({"set-default-sink", "call_b"}), 0);
    ASSERT_TRUE(waitFor([&] { return capture.isRebuilding(); }));
    exec.advance(300ms);
    EXPECT_EQ(pulse->deviceName(), "call_b.monitor");
    ASSERT_TRUE(waitForBuffers(1)) << "an idle null sink delivers within about 2 s";
    EXPECT_EQ(received.lastFormat(), (AudioFormat{SampleType::float32, 44100, 1, true}));
    // The output whose monitor is recorded, as the Settings window's rows ask for it.
    EXPECT_EQ(pulse->defaultDeviceName(), "call_b");
    capture.stop();
}

TEST_F(PrivateServerTest, RemovingTheLastMicrophoneEndsInTheNotification) {
    MicrophoneCapture capture(received.callback(), backend(AudioSource::microphone));
    capture.start();
    ASSERT_TRUE(server.feed("mic_a", tone(8000, 1)));
    ASSERT_TRUE(waitForBuffers(1));
    LogCapture logs;

    // Only monitors are left: no microphone. The stream vanishes under the capture.
    ASSERT_EQ(server.unload("mic_b"), 0);
    ASSERT_EQ(server.unload("mic_a"), 0);
    ASSERT_TRUE(waitFor([&] { return capture.isRestarting(); }));
    exec.advance(200ms);
    for (int attempt = 2; attempt <= 5; ++attempt) exec.advance(1s);
    EXPECT_FALSE(capture.isRestarting());
    EXPECT_EQ(logs.count("Microphone restart attempt", "Microphone"), 5u);
    ASSERT_TRUE(waitFor([&] { return !notifier->posted().empty(); }));
    EXPECT_EQ(notifier->posted()[0].title, "Microphone Stopped");
    EXPECT_TRUE(capture.isRunning());
    capture.stop();

    MicrophoneCapture fresh(received.callback(), backend(AudioSource::microphone));
    try {
        fresh.start();
        ADD_FAILURE() << "started without a microphone";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error, CaptureError::noInputDevice());
    }
    EXPECT_FALSE(fresh.isRunning());
}

TEST_F(PrivateServerTest, RemovingTheLastOutputEndsInTheNotification) {
    SystemAudioCapture capture(received.callback(), backend(AudioSource::system));
    capture.start();
    ASSERT_EQ(server.unload("call_b"), 0);
    ASSERT_EQ(server.unload("call_a"), 0);
    ASSERT_TRUE(waitFor([&] { return capture.isRebuilding(); }));
    exec.advance(300ms);
    for (int attempt = 2; attempt <= 5; ++attempt) exec.advance(1s);
    ASSERT_TRUE(waitFor([&] { return !notifier->posted().empty(); }));
    EXPECT_EQ(notifier->posted()[0].title, "Call Audio Stopped");
    capture.stop();

    SystemAudioCapture fresh(received.callback(), backend(AudioSource::system));
    try {
        fresh.start();
        ADD_FAILURE() << "started without an output";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error, CaptureError::noOutputDevice());
    }
}

TEST(PulseCapture, NoSoundServerIsAClearError) {
    MicrophoneCapture capture([](const AudioBuffer&) {}, std::make_unique<PulseCaptureBackend>(
                                                             AudioSource::microphone, "unix:/nonexistent/native"));
    try {
        capture.start();
        ADD_FAILURE() << "started";
    } catch (const PulseError& error) {
        EXPECT_STREQ(error.what(), "Couldn't connect to the sound server: Connection refused");
    }
    EXPECT_FALSE(capture.isRunning());
}

// Against the session's own sound server of tools/test-services: a file played into the null
// sink arrives as non-silent 16 kHz audio through the call-audio capture and its pipeline.
TEST(PulseCapture, SpeechPlayedToTheOutputArrivesThroughTheCallAudioPipeline) {
    ASSERT_NE(std::getenv("QUORVEL_TEST_SERVICES"), nullptr) << "run inside tools/test-services";
    ASSERT_TRUE(std::ifstream(kSpeech).good()) << "pocketsphinx-testdata is missing";
    AudioSourcePipeline pipeline(AudioSource::system, std::optional<std::filesystem::path>(), Clock::now());
    std::atomic<int> buffers{0};
    SystemAudioCapture capture(
        [&](const AudioBuffer& buffer) {
            std::lock_guard lock(pipeline.lock);
            pipeline.process(buffer);
            ++buffers;
        },
        std::make_unique<PulseCaptureBackend>(AudioSource::system));
    capture.start();
    // An idle null sink delivers nothing for up to 2 s, and holds back playback as long.
    for (int i = 0; i < 400 && buffers == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(buffers, 0);
    float quietLoudest;
    {
        std::lock_guard lock(pipeline.lock);
        quietLoudest = pipeline.loudest();
    }
    ASSERT_EQ(runCommand({"paplay", "--raw", "--rate=16000", "--channels=1", "--format=s16le", kSpeech}), 0);
    // paplay ends when the server has played the file; its tail may still be on the way to the monitor.
    const auto heard = [&] {
        std::lock_guard lock(pipeline.lock);
        return pipeline.loudest() > -30.0f && pipeline.capturedFrames() > 2 * 16000;  // goforward.raw is 2.9 s
    };
    for (int i = 0; i < 500 && !heard(); ++i) std::this_thread::sleep_for(10ms);
    capture.stop();
    std::lock_guard lock(pipeline.lock);
    EXPECT_LT(quietLoudest, -90.0f);
    EXPECT_GT(pipeline.loudest(), -30.0f);
    EXPECT_GT(pipeline.capturedFrames(), 2 * 16000);
}

// The session's microphone of tools/test-services reads the FIFO in $QUORVEL_TEST_MIC_FIFO:
// speech fed there is captured, converted and recognised.
TEST(PulseCapture, SpeechFedToTheSessionMicrophoneIsRecognised) {
    const char* fifo = std::getenv("QUORVEL_TEST_MIC_FIFO");
    ASSERT_NE(fifo, nullptr) << "run inside tools/test-services";
    std::ifstream in(kSpeech, std::ios::binary);
    std::vector<char> speech((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(speech.empty()) << "pocketsphinx-testdata is missing";

    speech.insert(speech.end(), 2 * 16000, 0);  // a second of silence ends the utterance
    ManualExecutor exec;
    ScopedMainExecutor scope(exec);
    PocketSphinxRecognizer recognizer;
    ASSERT_TRUE(recognizer.model("en-US")) << "pocketsphinx-en-us is missing";
    auto engine = OnDeviceSpeechEngine::create(recognizer.makeDecoder("en-US"), "en-US");

    AudioSourcePipeline pipeline(AudioSource::microphone, std::optional<std::filesystem::path>(), exec.now());
    {
        std::lock_guard lock(pipeline.lock);
        pipeline.attach(engine);
    }
    MicrophoneCapture capture(
        [&](const AudioBuffer& buffer) {
            std::lock_guard lock(pipeline.lock);
            pipeline.process(buffer);
        },
        std::make_unique<PulseCaptureBackend>(AudioSource::microphone));
    capture.start();
    const int fd = open(fifo, O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << "the microphone FIFO is not open for reading";
    std::size_t written = 0;
    for (int i = 0; i < 2000 && written < speech.size(); ++i) {
        const ssize_t n = write(fd, speech.data() + written, speech.size() - written);
        if (n > 0) written += std::size_t(n);
        else std::this_thread::sleep_for(1ms);
    }
    close(fd);
    ASSERT_EQ(written, speech.size());
    const auto deadline = Clock::now() + 5s;
    for (;;) {
        {
            std::lock_guard lock(pipeline.lock);
            if (pipeline.capturedFrames() >= std::int64_t(speech.size() / 2) - 4096 || Clock::now() > deadline) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    capture.stop();
    {
        std::lock_guard lock(pipeline.lock);
        EXPECT_GE(pipeline.capturedFrames(), std::int64_t(speech.size() / 2) - 4096);
        EXPECT_GT(pipeline.loudest(), -30.0f);
    }
    Task<void> finished = engine->finish();
    ASSERT_TRUE(exec.runUntil([&] { return finished.isDone(); }, 60s));
    std::vector<std::string> finals;
    auto stream = engine->events();
    Task<void> reader = spawn([stream, &finals]() -> Task<void> {
        while (auto event = co_await stream.next())
            if (event->isFinal()) finals.push_back(event->text);
    });
    ASSERT_TRUE(exec.runUntil([&] { return reader.isDone(); }, 10s));
    EXPECT_EQ(finals, (std::vector<std::string>{"go forward ten meters"}));
}
