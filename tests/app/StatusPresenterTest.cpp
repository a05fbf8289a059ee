#include <gtest/gtest.h>

#include <chrono>

#include "app/StatusPresenter.h"

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

const Date kNow = Date{} + std::chrono::hours(24 * 365 * 50);

StatusInputs inputs(RecorderPhase phase, std::string progress = {}, std::optional<Date> started = {}) {
    StatusInputs in;
    in.recorder = {phase, std::move(progress)};
    in.startedAt = started;
    in.now = kNow;
    return in;
}

TEST(StatusPresenterTest, MenuFollowsTheRecorderState) {
    struct Case {
        StatusInputs in;
        std::string statusLine, recordTitle;
        bool recordEnabled;
    };
    std::vector<Case> cases = {
        {inputs(RecorderPhase::idle), "Ready", "Record Meeting", true},
        {inputs(RecorderPhase::recording, {}, kNow - 75s), "Recording · 01:15", "Stop Recording", true},
        {inputs(RecorderPhase::recording), "Recording · ", "Stop Recording", true},
        {inputs(RecorderPhase::recording, {}, kNow - 3600s), "Recording · 1:00:00", "Stop Recording", true},
        {inputs(RecorderPhase::recording, {}, kNow - 3599500ms), "Recording · 59:59", "Stop Recording", true},
        {inputs(RecorderPhase::stopping, {}, kNow - 10s), "Finishing the recording…", "Stop Recording", false},
        {inputs(RecorderPhase::starting, "Checking microphone access…"), "Checking microphone access…",
         "Record Meeting", false},
    };
    for (const auto& c : cases) {
        auto m = StatusPresenter::menu(c.in);
        EXPECT_EQ(m.statusLine, c.statusLine);
        EXPECT_EQ(m.recordTitle, c.recordTitle) << c.statusLine;
        EXPECT_EQ(m.recordEnabled, c.recordEnabled) << c.statusLine;
    }
}

TEST(StatusPresenterTest, MenuFlagsComeFromTheirOwnInputs) {
    auto in = inputs(RecorderPhase::idle);
    auto m = StatusPresenter::menu(in);
    EXPECT_FALSE(m.updateEntriesVisible);
    EXPECT_FALSE(m.launchAtLoginChecked);
    EXPECT_FALSE(m.copyDictationEnabled);
    in.updateAvailable = in.launchAtLogin = in.hasLastDictation = true;
    m = StatusPresenter::menu(in);
    EXPECT_TRUE(m.updateEntriesVisible);
    EXPECT_TRUE(m.launchAtLoginChecked);
    EXPECT_TRUE(m.copyDictationEnabled);
}

TEST(StatusPresenterTest, IconByStateAndUpdate) {
    struct Case {
        StatusInputs in;
        bool update;
        StatusIconKind kind;
        std::string title, description;
    };
    std::vector<Case> cases = {
        {inputs(RecorderPhase::idle), false, StatusIconKind::waveform, "", "Quorvel"},
        {inputs(RecorderPhase::idle), true, StatusIconKind::waveformWithBadge, "", "Quorvel, update available"},
        {inputs(RecorderPhase::starting, "x"), true, StatusIconKind::waveformWithBadge, "",
         "Quorvel, update available"},
        {inputs(RecorderPhase::recording, {}, kNow), false, StatusIconKind::recording, " 00:00", "Recording"},
        // The recording symbol wins over the badge.
        {inputs(RecorderPhase::recording, {}, kNow - 3600s), true, StatusIconKind::recording, " 1:00:00", "Recording"},
        {inputs(RecorderPhase::stopping, {}, kNow - 5s), false, StatusIconKind::waveform, "", "Quorvel"},
    };
    for (auto& c : cases) {
        c.in.updateAvailable = c.update;
        auto icon = StatusPresenter::icon(c.in);
        EXPECT_EQ(icon.kind, c.kind) << c.description << c.title;
        EXPECT_EQ(icon.title, c.title);
        EXPECT_EQ(icon.accessibleDescription, c.description);
    }
    // Trays that show no text carry the clock in the tooltip.
    auto recording = StatusPresenter::icon(inputs(RecorderPhase::recording, {}, kNow - 61s));
    EXPECT_NE(recording.toolTip.find("01:01"), std::string::npos) << recording.toolTip;
}

}  // namespace
