// Compression of real CAF recordings to AAC ".m4a", and speaker identification over the result.

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <numbers>

#include "TempFolder.h"
#include "core/Logger.h"
#include "core/async/Executor.h"
#include "core/async/Task.h"
#include "diarization/AudioDecoder.h"
#include "diarization/DiarizationError.h"
#include "meetings/AudioCompression.h"
#include "meetings/SpeakerIdentification.h"
#include "testing/LogCapture.h"
#include "testing/ManualExecutor.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::TempFolder;
using testing::writeText;

// Recordings are written and decoded at this one rate, so sample counts before and after
// compression can be compared directly.
constexpr int kRate = 16000;

// The length is cut to whole samples: 12.5 s gives 200,000. The amplitude of 0.3 stays well inside
// the range of -1 to 1, so the 16-bit conversion does not clip.
std::vector<float> tone(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / kRate));
    return samples;
}

// A recording as the pipeline writes it: 16-bit little-endian PCM CAF, 16 kHz, mono.
void writeCaf(const fs::path& path, const std::vector<float>& samples) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // ASSERT macros return from the function they stand in, so a failure here leaves this helper
    // but not the calling test.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // With one channel a frame is a single sample, so the vector's size is the frame count; an
    // empty vector gives a file with a header and no audio.
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

// The defaults stand when the file cannot be opened. The first four fields come from the
// container's stream parameters, the last from decoding the whole file.
struct Decoded {
    std::string codec;
    int sampleRate = 0;
    int channels = 0;
    std::int64_t bitRate = 0;
    std::size_t samples = 0;
};

Decoded inspect(const fs::path& path) {
    Decoded d;
    AVFormatContext* format = nullptr;
    // On failure avformat_open_input leaves no context behind, so there is nothing to close before
    // returning.
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return d;
    avformat_find_stream_info(format, nullptr);
    int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index >= 0) {
        // This points into the format context, so everything needed is copied out before the close
        // below.
        const AVCodecParameters* p = format->streams[index]->codecpar;
        d.codec = avcodec_get_name(p->codec_id);
        d.sampleRate = p->sample_rate;
        d.channels = p->ch_layout.nb_channels;
        d.bitRate = p->bit_rate;
    }
    avformat_close_input(&format);
    // Samples are counted at kRate, whatever rate the file has, by adding up the chunks handed to
    // the callback.
    if (index >= 0) diarization::decodeAudio(path, kRate, [&](const float*, std::size_t n) { d.samples += n; });
    return d;
}

// Hands out a tone in 65,536-frame reads, and can fail or run dry partway.
class ScriptedReader final : public AudioFrameReader {
public:
    // Reads are numbered from 1, so failOnRead = 0 never fails. A dryFromRead of 100 is out of
    // reach for 200,000 frames, which take four reads of up to 65,536.
    ScriptedReader(std::size_t frames, int failOnRead, int dryFromRead)
        : samples_(tone(static_cast<double>(frames) / kRate)), failOnRead_(failOnRead), dryFromRead_(dryFromRead) {}
    int sampleRate() const override { return kRate; }
    int channels() const override { return 1; }
    // Reports the full length even when the reader is set to run dry, so it can promise more
    // frames than it delivers.
    std::int64_t lengthInFrames() const override { return static_cast<std::int64_t>(samples_.size()); }
    std::int64_t framePosition() const override { return static_cast<std::int64_t>(position_); }
    std::size_t read(float* out, std::size_t frames) override {
        ++reads_;
        if (reads_ == failOnRead_) throw AudioCompressionError("The disk went away.");
        if (reads_ >= dryFromRead_) return 0;
        // At the end of the samples n is 0, so a normal end and a reader gone dry look the same to
        // the caller.
        std::size_t n = std::min(frames, samples_.size() - position_);
        std::copy_n(samples_.data() + position_, n, out);
        position_ += n;
        return n;
    }

private:
    std::vector<float> samples_;
    std::size_t position_ = 0;
    int reads_ = 0;
    int failOnRead_;
    int dryFromRead_;
};

TEST(CompressAudio, MakesAnAacCopyOfTheSameLength) {
    TempFolder folder;
    const auto source = folder / "system.caf";
    const auto destination = folder / "system.m4a";
    const std::vector<float> samples = tone(5.3);  // more than one 65,536-frame read
    writeCaf(source, samples);
    // A leftover partial file and an existing destination must not stop the run: the first has to
    // be gone afterwards and the second replaced.
    writeText(folder / ".system-partial.m4a", "stale partial from a failed attempt");
    writeText(destination, "an older compression");

    compressAudio(source, destination);

    Decoded d = inspect(destination);
    EXPECT_EQ(d.codec, "aac");
    EXPECT_EQ(d.sampleRate, 16000);
    EXPECT_EQ(d.channels, 1);
    EXPECT_NEAR(static_cast<double>(d.bitRate), 32000.0, 4000.0);
    // 0.064 s is 1,024 samples at 16 kHz, the length of one AAC frame, which allows for padding at
    // the ends.
    EXPECT_NEAR(static_cast<double>(d.samples), static_cast<double>(samples.size()), 0.064 * kRate);
    EXPECT_TRUE(fs::exists(source));
    EXPECT_FALSE(fs::exists(folder / ".system-partial.m4a"));
    // 5.3 s of 16-bit samples is about 169,600 bytes and 32 kbit/s makes about 21,200, an eighth,
    // so a quarter leaves room for the container.
    EXPECT_LT(fs::file_size(destination), fs::file_size(source) / 4);
}

TEST(CompressAudio, AnEmptyRecordingStillReplacesTheDestination) {
    TempFolder folder;
    writeCaf(folder / "microphone.caf", {});
    writeText(folder / "microphone.m4a", "older");
    compressAudio(folder / "microphone.caf", folder / "microphone.m4a");
    EXPECT_NE(readText(folder / "microphone.m4a"), "older");
    EXPECT_EQ(inspect(folder / "microphone.m4a").samples, 0u);
    EXPECT_FALSE(fs::exists(folder / ".microphone-partial.m4a"));
}

TEST(CompressAudio, FailuresLeaveTheDestinationAndRecoverOnTheNextTry) {
    TempFolder folder;
    const auto destination = folder / "system.m4a";
    const auto partial = folder / ".system-partial.m4a";
    // The partial file sits in the destination's folder, named with a leading dot and "-partial"
    // after the stem.
    EXPECT_EQ(partialCompressionURL(destination), partial);
    writeText(destination, "an older compression");

    EXPECT_THROW(compressAudio(folder / "missing.caf", destination), AudioCompressionError);
    writeText(folder / "text.caf", "not a recording");
    EXPECT_THROW(compressAudio(folder / "text.caf", destination), AudioCompressionError);
    // Both sources fail before any output is begun, unlike the reader below, which fails midway
    // and leaves a partial file.
    EXPECT_FALSE(fs::exists(partial));

    // The first read succeeds and the second throws, so encoding has already started when the
    // error arrives.
    ScriptedReader failing(200000, /*failOnRead=*/2, /*dryFromRead=*/100);
    EXPECT_THROW(compressAudio(failing, destination), AudioCompressionError);
    EXPECT_EQ(readText(destination), "an older compression");
    EXPECT_TRUE(fs::exists(partial));  // left for the next attempt to remove

    ScriptedReader good(200000, 0, 100);
    compressAudio(good, destination);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_NEAR(static_cast<double>(inspect(destination).samples), 200000.0, 0.064 * kRate);
}

TEST(CompressAudio, AReaderThatRunsDryEndsAFileOfWhatWasRead) {
    TempFolder folder;
    ScriptedReader dry(200000, 0, /*dryFromRead=*/2);  // one 65,536-frame read, then nothing
    // The reader claims 200,000 frames, but the file's length follows what was really read, and
    // the short input raises no error.
    compressAudio(dry, folder / "system.m4a");
    EXPECT_NEAR(static_cast<double>(inspect(folder / "system.m4a").samples), 65536.0, 0.064 * kRate);
}

// MPEG audio frames each carry their own header, so encoded packets laid end to end are a playable
// file, and one file can switch from stereo to mono between frames.
void writeMp2(const fs::path& path, const std::vector<int>& channelsPerStretch) {
    std::string bytes;
    for (int channels : channelsPerStretch) {
        // Each stretch gets its own encoder, because the channel count is fixed once the encoder
        // is opened.
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP2);
        ASSERT_NE(codec, nullptr);
        AVCodecContext* encoder = avcodec_alloc_context3(codec);
        encoder->sample_fmt = AV_SAMPLE_FMT_S16;
        encoder->sample_rate = 48000;
        encoder->bit_rate = 64000 * channels;
        av_channel_layout_default(&encoder->ch_layout, channels);
        ASSERT_EQ(avcodec_open2(encoder, codec, nullptr), 0);
        AVFrame* frame = av_frame_alloc();
        AVPacket* packet = av_packet_alloc();
        auto drain = [&] {
            // One frame in may give no packet or several, so packets are taken until the encoder
            // wants more input or has ended.
            while (avcodec_receive_packet(encoder, packet) == 0) {
                bytes.append(reinterpret_cast<const char*>(packet->data), static_cast<std::size_t>(packet->size));
                av_packet_unref(packet);
            }
        };
        for (int n = 0; n < 8; ++n) {
            // av_frame_unref clears these fields at the end of each round, and av_frame_get_buffer
            // sizes the buffer from them, so they are set again before each allocation.
            frame->nb_samples = encoder->frame_size;
            frame->format = encoder->sample_fmt;
            av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
            ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
            auto* samples = reinterpret_cast<int16_t*>(frame->data[0]);
            // S16 samples are interleaved, so the one buffer holds nb_samples values per channel.
            // The pattern stays between -1000 and 999.
            for (int i = 0; i < frame->nb_samples * channels; ++i)
                samples[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
            ASSERT_EQ(avcodec_send_frame(encoder, frame), 0);
            drain();
            av_frame_unref(frame);
        }
        // A null frame tells the encoder that the input is over; without it the packets it still
        // holds would be missing from the file.
        avcodec_send_frame(encoder, nullptr);
        drain();
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&encoder);
    }
    writeText(path, bytes);
}

// A 44-byte header of 16-bit mono PCM claiming `rate`, and `samples` silent samples.
std::string wavWithRate(std::uint32_t rate, std::uint32_t samples) {
    std::string out;
    // WAV numbers are little-endian, and shifting writes the low byte first on every host: 16000
    // (0x3E80) becomes 80 3E 00 00.
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&](std::uint16_t v) {
        for (int i = 0; i < 2; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    out += "RIFF";
    // The RIFF size leaves out its own first 8 bytes, so it is 36 of the 44 header bytes plus the
    // data: 40 for two samples.
    u32(36 + samples * 2);
    out += "WAVEfmt ";
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(rate);
    u32(rate * 2);  // bytes per second
    // Bytes per frame, one channel of two bytes, followed by the bits per sample.
    u16(2);
    u16(16);
    out += "data";
    u32(samples * 2);
    out += std::string(samples * 2, '\0');
    return out;
}

// Hostile or damaged files: a channel layout that changes between frames once crashed the resampler
// (it was made for the first frame only); an absurd header rate once took gigabytes and seconds.
TEST(DecodeAudio, FilesThatChangeOrLieAboutTheirFormat) {
    TempFolder folder;
    // Three stretches of 8 frames each, so the layout changes twice within the file.
    writeMp2(folder / "switch.mp2", {2, 1, 2});
    std::size_t decoded = 0;
    diarization::decodeAudio(folder / "switch.mp2", kRate, [&](const float*, std::size_t n) { decoded += n; });
    // 24 frames of 1152 samples at 48 kHz, a third of that at 16 kHz, less the encoder's delay.
    EXPECT_NEAR(static_cast<double>(decoded), 24 * 1152 / 3.0, 1152.0);

    // 999 and 768,001 are each one step outside the accepted range. The message must name the
    // rate, which shows that the file was refused for that and not for other damage.
    for (std::uint32_t rate : {100'000'007u, 400'000'000u, 999u, 768'001u}) {
        writeText(folder / "rate.wav", wavWithRate(rate, 2));
        try {
            diarization::decodeAudio(folder / "rate.wav", kRate, [](const float*, std::size_t) {});
            ADD_FAILURE() << rate << " Hz decoded";
        } catch (const diarization::DiarizationError& e) {
            EXPECT_NE(std::string(e.what()).find("unsupported sample rate " + std::to_string(rate)), std::string::npos)
                << e.what();
        }
    }
    // The ends of the accepted range decode.
    for (std::uint32_t rate : {1000u, 767'999u, 768'000u}) {
        // A tenth of a second at any rate, so the decoded count should be near 1,600 each time,
        // within 64 samples for rounding and the resampler's edges.
        writeText(folder / "rate.wav", wavWithRate(rate, rate / 10));
        std::size_t n = 0;
        diarization::decodeAudio(folder / "rate.wav", kRate, [&](const float*, std::size_t count) { n += count; });
        EXPECT_NEAR(static_cast<double>(n), kRate / 10.0, 64.0) << rate;
    }
}

// Drives the executor until the task is done, with a limit of 60 s, then takes its result. An
// exception from the task comes out of result(), which is what lets a test expect a throw here.
template <class T>
T runTask(ManualExecutor& executor, Task<T> task) {
    EXPECT_TRUE(executor.runUntil([&] { return task.isDone(); }, std::chrono::seconds(60)));
    return task.result();
}

TEST(Diarize, IdentifiesSpeakersOfCompressedCallAudio) {
    TempFolder folder;
    const char* source = std::getenv("QUORVEL_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::string script = std::string(source) + "/tests/diarization/make_conversation.sh";
    const auto caf = folder / "system.caf";
    // The single quotes keep a path with spaces as one shell argument. A script that fails ends
    // the test here, before any audio is compressed.
    ASSERT_EQ(
        std::system(("'" + script + "' two '" + caf.string() + "' '" + (folder / "truth.txt").string() + "'").c_str()),
        0);
    compressAudio(caf, folder / "system.m4a");

    ManualExecutor executor;
    // The main executor is in place before the task is spawned and is removed before the executor
    // itself is destroyed.
    ScopedMainExecutor main(executor);
    LogCapture log;
    auto spans = runTask(executor, spawn([&] { return diarize(folder / "system.m4a"); }));
    // A speaker usually has several spans, and the set counts each label once.
    std::set<std::string> speakers;
    for (const SpeakerSpan& span : spans) speakers.insert(span.speaker);
    EXPECT_EQ(speakers.size(), 2u);
    EXPECT_TRUE(log.contains("Diarized " + std::to_string(spans.size()) + " spans, 2 speakers", "Diarizer"));

    auto named = nameSpeakers(spans);
    EXPECT_EQ(named.front().speaker, "Speaker 1");
}

TEST(Diarize, SilenceGivesNoSpansAndABadFileThrows) {
    TempFolder folder;
    // Three seconds of zeros is a valid recording, so the result is an empty list and a log line
    // rather than an error.
    writeCaf(folder / "system.caf", std::vector<float>(kRate * 3, 0.0f));
    writeText(folder / "broken.caf", "no audio here");
    ManualExecutor executor;
    ScopedMainExecutor main(executor);
    LogCapture log;
    EXPECT_TRUE(runTask(executor, spawn([&] { return diarize(folder / "system.caf"); })).empty());
    EXPECT_TRUE(log.contains("Diarized 0 spans, 0 speakers", "Diarizer"));
    EXPECT_THROW(runTask(executor, spawn([&] { return diarize(folder / "broken.caf"); })),
                 diarization::DiarizationError);
}

}  // namespace
}  // namespace quorvel
