#pragma once

// The running recording as live answers read it, set by the test.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "meetings/LiveAnswers.h"

namespace quorvel {

class FakeLiveAnswersRecording final : public LiveAnswers::Recording {
public:
    bool recording = true;
    std::optional<std::string> id = std::string("2026-12-16T10-00-00");
    std::vector<TranscriptSegment> allSegments;
    std::map<AudioSource, std::string> volatileTexts;
    std::string notes;
    std::map<std::string, std::string> locales{{"2026-12-16T10-00-00", "en-US"}};

    bool isRecording() override { return recording; }
    std::optional<std::string> meetingID() override { return id; }
    std::vector<TranscriptSegment> segments() override { return allSegments; }
    std::string volatileText(AudioSource source) override {
        auto it = volatileTexts.find(source);
        return it == volatileTexts.end() ? std::string() : it->second;
    }
    std::string briefing() override { return notes; }
    std::optional<std::string> localeIdentifier(const std::string& meetingID) override {
        auto it = locales.find(meetingID);
        if (it == locales.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace quorvel
