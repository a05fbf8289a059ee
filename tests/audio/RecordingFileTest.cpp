#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

#include "audio/AudioSourcePipeline.h"
#include "audio/RecordingFile.h"
#include "AudioTestSupport.h"

using namespace quorvel;
using namespace quorvel::testing;
namespace fs = std::filesystem;

namespace {

struct RecordingFileTest : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        char pattern[] = "/tmp/quorvel-recording-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    static float sample(std::size_t i) {
        return float(0.5 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / 16000.0));
    }

    static AudioBuffer second(std::size_t offset) {
        return makeBuffer(analysisFormat(), 16000,
                          [offset](std::size_t i, std::uint32_t) { return sample(offset + i); });
    }

    struct ReadBack {
        SF_INFO info{};
        std::vector<float> samples;
    };
    static ReadBack read(const fs::path& path) {
        ReadBack result;
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &result.info);
        if (file == nullptr) return result;
        result.samples.resize(std::size_t(result.info.frames));
        sf_readf_float(file, result.samples.data(), result.info.frames);
        sf_close(file);
        return result;
    }
};

}  // namespace

TEST_F(RecordingFileTest, CafHoldsLittleEndianSixteenBitMonoAndReadsBackWhileStillOpen) {
    const fs::path path = dir / "microphone.caf";
    auto file = createRecordingFile(path);
    file->write(second(0));
    file->write(second(16000));

    const ReadBack back = read(path);  // not closed yet
    ASSERT_EQ(back.info.frames, 32000);
    EXPECT_EQ(back.info.samplerate, 16000);
    EXPECT_EQ(back.info.channels, 1);
    EXPECT_EQ(back.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_CAF);
    EXPECT_EQ(back.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
    for (std::size_t i = 0; i < back.samples.size(); ++i) ASSERT_NEAR(back.samples[i], sample(i), 1.0 / 16000) << i;

    // The CAF description chunk: 'desc', size, rate (double), 'lpcm', flags (2 = little-endian), …
    std::ifstream raw(path, std::ios::binary);
    std::vector<unsigned char> head(8 + 12 + 32);
    raw.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
    ASSERT_EQ(std::string(head.begin() + 8, head.begin() + 12), "desc");
    EXPECT_EQ(std::string(head.begin() + 28, head.begin() + 32), "lpcm");
    const unsigned flags = (head[32] << 24) | (head[33] << 16) | (head[34] << 8) | head[35];
    EXPECT_EQ(flags, 2u);
    const unsigned bits = (head[48] << 24) | (head[49] << 16) | (head[50] << 8) | head[51];
    EXPECT_EQ(bits, 16u);
}

TEST_F(RecordingFileTest, FileCutOffByACrashStillReadsBackItsAudio) {
    const fs::path path = dir / "system.caf";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto file = createRecordingFile(path);
        for (int s = 0; s < 3; ++s) file->write(second(std::size_t(s) * 16000));
        _exit(0);  // no close, no destructors: what a crash leaves behind
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const ReadBack back = read(path);
    ASSERT_EQ(back.info.frames, 48000);
    EXPECT_NEAR(back.samples[40000], sample(40000), 1.0 / 16000);
}

TEST_F(RecordingFileTest, UncreatableFileIsAClearErrorAndNoPipeline) {
    std::ofstream(dir / "plain").put('x');
    struct Case {
        fs::path path;
        const char* mentions;
    } cases[] = {
        {dir / "plain" / "microphone.caf", "microphone.caf"},  // a file where a folder should be
        {dir / "missing" / "microphone.caf", "missing"},
        {dir / "microphone.ogg", ".ogg"},
    };
    for (const Case& c : cases) {
        try {
            AudioSourcePipeline pipeline(AudioSource::microphone, c.path, Clock::now());
            ADD_FAILURE() << "created " << c.path;
        } catch (const RecordingFileError& error) {
            EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
        }
        EXPECT_FALSE(fs::exists(c.path));
    }
}

TEST_F(RecordingFileTest, PipelineRecordsTheAnalysisAudio) {
    const fs::path path = dir / "microphone.caf";
    AudioSourcePipeline pipeline(AudioSource::microphone, path, Clock::now());
    {
        std::lock_guard lock(pipeline.lock);
        pipeline.process(second(0));
        pipeline.closeFile();
    }
    const ReadBack back = read(path);
    ASSERT_EQ(back.info.frames, 16000);
    EXPECT_NEAR(back.samples[123], sample(123), 1.0 / 16000);
}

TEST_F(RecordingFileTest, PipelineWithoutAPathWritesNothing) {
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    {
        AudioSourcePipeline pipeline(AudioSource::microphone, std::optional<fs::path>(), Clock::now());
        std::lock_guard lock(pipeline.lock);
        pipeline.process(second(0));
        EXPECT_FALSE(pipeline.hasFile());
    }
    fs::current_path(previous);
    EXPECT_TRUE(fs::is_empty(dir));
}
