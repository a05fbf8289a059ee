// The engine on synthetic conversations made at test time with espeak-ng (and one with flite) and sox
// (make_conversation.sh): speaker counts, frame error with a 0.25 s collar, silence, bad files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "diarization/DiarizationError.h"
#include "diarization/DiarizerManager.h"
#include "diarization/FrameScore.h"

namespace quorvel::diarization {
namespace {

namespace fs = std::filesystem;
using testing::Turn;

class Conversations : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/quorvel-diarization-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = new fs::path(pattern);
        const char* source = std::getenv("QUORVEL_SOURCE_DIR");
        ASSERT_NE(source, nullptr) << "QUORVEL_SOURCE_DIR is not set";
        fs::path script = fs::path(source) / "tests/diarization/make_conversation.sh";
        for (const char* kind : {"two", "noisy", "three", "speeds", "flite", "silence"}) {
            std::string command =
                "'" + script.string() + "' " + kind + " '" + audio(kind).string() + "' '" + truth(kind).string() + "'";
            ASSERT_EQ(std::system(command.c_str()), 0)
                << "fixture '" << kind << "' failed (are espeak-ng, flite and sox installed?)";
        }
    }
    static void TearDownTestSuite() {
        if (folder_) fs::remove_all(*folder_);
        delete folder_;
        folder_ = nullptr;
    }
    static fs::path audio(const std::string& kind) { return *folder_ / (kind + ".caf"); }
    static fs::path truth(const std::string& kind) { return *folder_ / (kind + ".txt"); }

    static std::vector<Turn> diarize(const fs::path& file, DiarizerConfig config = DiarizerConfig{}) {
        DiarizerManager manager(config);
        manager.prepareModels();
        std::vector<Turn> found;
        for (const DiarizedSegment& s : manager.process(file).segments) found.push_back({s.start, s.end, s.speakerId});
        return found;
    }

    static fs::path* folder_;
};
fs::path* Conversations::folder_ = nullptr;

TEST_F(Conversations, FindsTheSpeakersOfEachConversation) {
    struct Case {
        const char* kind;
        int speakers;
    };
    for (Case c : {Case{"two", 2}, Case{"noisy", 2}, Case{"three", 3}, Case{"speeds", 1}, Case{"flite", 2}}) {
        SCOPED_TRACE(c.kind);
        std::vector<Turn> want = testing::readTruth(truth(c.kind).string());
        ASSERT_FALSE(want.empty());
        std::vector<Turn> found = diarize(audio(c.kind));
        EXPECT_EQ(testing::countSpeakers(found), c.speakers);
        EXPECT_LE(testing::frameError(want, found, 0.25), 0.10);
        // Segments come in time order, never overlap and lie within the recording.
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_LT(found[i].start, found[i].end);
            if (i > 0) {
                EXPECT_GE(found[i].start, found[i - 1].end - 1e-6);
            }
        }
        EXPECT_LE(found.back().end, want.back().end + 1.0);
    }
}

// Long recordings are clustered over fewer, sparser windows; the result must hold up.
TEST_F(Conversations, AWindowLimitStillFindsTheSpeakers) {
    DiarizerConfig config;
    config.maxWindows = 25;  // about 2.3 s between windows here instead of 0.75 s
    std::vector<Turn> found = diarize(audio("two"), config);
    EXPECT_EQ(testing::countSpeakers(found), 2);
    EXPECT_LE(testing::frameError(testing::readTruth(truth("two").string()), found, 0.25), 0.10);
}

TEST_F(Conversations, SilenceGivesNoSegments) { EXPECT_TRUE(diarize(audio("silence")).empty()); }

TEST_F(Conversations, UnreadableFilesThrow) {
    fs::path text = *folder_ / "notes.caf";
    std::ofstream(text) << "this is not audio at all, just a few words of text\n";
    fs::path empty = *folder_ / "empty.m4a";
    std::ofstream{empty};
    for (const fs::path& file : {text, empty, *folder_ / "missing.caf", *folder_}) {
        SCOPED_TRACE(file.string());
        EXPECT_THROW(diarize(file), DiarizationError);
    }
}

TEST(DiarizerManager, RefusesAnInvalidConfiguration) {
    DiarizerConfig config;
    config.cepstra = 60;  // more cepstra than mel bands
    DiarizerManager manager(config);
    EXPECT_THROW(manager.prepareModels(), DiarizationError);
    EXPECT_THROW(manager.process("/nonexistent.caf"), DiarizationError);
}

// The scorer the conversation tests rely on must notice a wrong answer.
TEST(FrameScore, ScoresMappingMissesAndConfusion) {
    std::vector<Turn> truth{{0, 4, "a"}, {5, 9, "b"}};
    EXPECT_DOUBLE_EQ(testing::frameError(truth, {{0, 4, "x"}, {5, 9, "y"}}, 0.25), 0.0);  // names don't matter
    // b confused with a (3.5 s) and the pause taken for speech (0.5 s), over 7 s scored.
    EXPECT_NEAR(testing::frameError(truth, {{0, 9, "x"}}, 0.25), 4.0 / 7.0, 0.02);
    EXPECT_NEAR(testing::frameError(truth, {{0, 4, "x"}}, 0.25), 0.5, 0.02);  // b missed
    EXPECT_NEAR(testing::frameError(truth, {{0, 2, "x"}, {2, 4, "y"}, {5, 9, "z"}}, 0.25), 0.25, 0.03);
}

}  // namespace
}  // namespace quorvel::diarization
