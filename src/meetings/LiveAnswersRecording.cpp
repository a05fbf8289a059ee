#include "meetings/LiveAnswersRecording.h"

#include "meetings/MeetingRecorder.h"
#include "meetings/MeetingStore.h"

namespace quorvel {

namespace {

// Reads the shared recorder and store at each use (never at construction, so either may be made later).
class RecorderRecording final : public LiveAnswers::Recording {
public:
    bool isRecording() override {
        return MeetingRecorder::shared().state.get().is(MeetingRecorder::State::Kind::recording);
    }
    std::optional<std::string> meetingID() override { return MeetingRecorder::shared().meetingID.get(); }
    std::vector<TranscriptSegment> segments() override { return MeetingRecorder::shared().segments.get(); }
    std::string volatileText(AudioSource source) override {
        const auto& texts = MeetingRecorder::shared().volatileText.get();
        auto it = texts.find(source);
        return it == texts.end() ? std::string() : it->second;
    }
    std::string briefing() override { return MeetingRecorder::shared().briefing.get(); }
    std::optional<std::string> localeIdentifier(const std::string& meetingID) override {
        auto meeting = MeetingStore::shared().meeting(meetingID);
        if (!meeting) return std::nullopt;
        return meeting->localeIdentifier;
    }
};

}  // namespace

std::shared_ptr<LiveAnswers::Recording> makeRecorderRecording() { return std::make_shared<RecorderRecording>(); }

}  // namespace quorvel
