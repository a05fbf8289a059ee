#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/TranscriptAI.h"
#include "audio/AudioSource.h"
#include "core/Observable.h"
#include "core/async/Executor.h"
#include "core/async/Task.h"
#include "meetings/TranscriptSegment.h"

namespace quorvel {

// Watches the other side's final segments during a recording for questions and requests, and shows a
// suggested reply from the chosen web provider in the answer panel. Main thread only.
class LiveAnswers {
public:
    // What live answers read of the running recording (the meeting recorder and the meeting store).
    class Recording {
    public:
        virtual ~Recording() = default;
        virtual bool isRecording() = 0;
        virtual std::optional<std::string> meetingID() = 0;
        // Every final segment of the running meeting, in arrival order.
        virtual std::vector<TranscriptSegment> segments() = 0;
        // The text a source is still recognising; empty when none.
        virtual std::string volatileText(AudioSource source) = 0;
        // The user's notes for the meeting.
        virtual std::string briefing() = 0;
        // The recognition locale of a stored meeting; none when the store has no such meeting.
        virtual std::optional<std::string> localeIdentifier(const std::string& meetingID) = 0;
    };

    static constexpr Duration firstWait = std::chrono::milliseconds(1500);
    static constexpr Duration furtherWait = std::chrono::milliseconds(300);
    static constexpr Duration longestWait = std::chrono::seconds(15);
    static constexpr std::size_t maxTurnSegments = 4;

    // Reads the meeting recorder and store, and asks through the provider dispatcher.
    static LiveAnswers& shared();

    LiveAnswers(std::shared_ptr<Recording> recording, TranscriptAI::CompleteFunction complete);
    ~LiveAnswers();
    LiveAnswers(const LiveAnswers&) = delete;
    LiveAnswers& operator=(const LiveAnswers&) = delete;

    // A suggested-reply request is running.
    Observable<bool> isWorking{false};

    // "liveAnswersEnabled" is on and the stored "aiProvider" names a web provider. Read at every use.
    static bool isEnabled();

    // A recording entered the recording state: the listening card and a warm-up request.
    void prepare();
    // The recorder became idle: everything cancelled and forgotten, the panel hidden.
    void reset();
    // Every final segment of either source, right after the recorder logged it.
    void receive(const TranscriptSegment& segment);
    // Requests a suggested reply to a turn of the other side.
    void ask(std::vector<TranscriptSegment> turn);
    // The panel's "Answer last": the current turn, else the other side's last segment.
    void answerLast();

    // The other side's segments since the last turn end (at most 4, oldest first).
    const std::vector<TranscriptSegment>& turn() const { return turn_; }
    // The latest turn that arrived while a request ran.
    const std::optional<std::vector<TranscriptSegment>>& pending() const { return pending_; }
    bool isWaitingForTurnEnd() const { return turnEnd_.valid() && !turnEnd_.isDone(); }

    // Whether a text asks a question or requests an explanation.
    static bool isRequest(std::string_view text);
    // The text's sentences, split at ".", "!" and ";", empty ones dropped.
    static std::vector<std::string> sentences(std::string_view text);
    static bool isRequestSentence(std::string_view sentence);

    static const std::string& interviewPrompt();
    static const std::string& meetingPrompt();
    static constexpr const char* warmUpSystemPrompt = "Reply with OK.";
    static constexpr const char* warmUpUserText = "OK";

private:
    Task<void> waitForTurnEnd();
    Task<void> request(std::string question, std::string message, std::optional<std::string> meetingID);

    std::shared_ptr<Recording> recording_;
    TranscriptAI::CompleteFunction complete_;
    Task<void> request_;
    std::optional<std::vector<TranscriptSegment>> pending_;
    std::vector<TranscriptSegment> turn_;
    Task<void> turnEnd_;
};

}  // namespace quorvel
