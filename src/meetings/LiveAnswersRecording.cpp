#include "meetings/LiveAnswersRecording.h"

namespace quorvel {

namespace {

// Until the meeting recorder is wired in, no recording ever runs.
class NoRecording final : public LiveAnswers::Recording {
 public:
  bool isRecording() override { return false; }
  std::optional<std::string> meetingID() override { return std::nullopt; }
  std::vector<TranscriptSegment> segments() override { return {}; }
  std::string volatileText(AudioSource) override { return {}; }
  std::string briefing() override { return {}; }
  std::optional<std::string> localeIdentifier(const std::string&) override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<LiveAnswers::Recording> makeRecorderRecording() { return std::make_shared<NoRecording>(); }

}  // namespace quorvel
