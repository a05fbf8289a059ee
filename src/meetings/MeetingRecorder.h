#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/AudioSource.h"
#include "audio/AudioSourcePipeline.h"
#include "audio/MicrophoneCapture.h"
#include "audio/SystemAudioCapture.h"
#include "audio/TranscriptionEngine.h"
#include "audio/TranscriptionEvent.h"
#include "core/Json.h"
#include "core/Observable.h"
#include "core/async/Task.h"
#include "meetings/PowerActivity.h"
#include "meetings/SegmentLog.h"
#include "meetings/TranscriptSegment.h"

namespace quorvel {

class MeetingStore;

// Records one meeting at a time from the microphone ("Me") and the call audio ("Them"), recognises both
// live and keeps the live transcript; on stop it saves the meeting and queues it for processing.
// Main thread only, except the capture callbacks, which touch only their pipeline under its lock.
class MeetingRecorder : public std::enable_shared_from_this<MeetingRecorder> {
public:
    struct State {
        enum class Kind { idle, starting, recording, stopping };
        Kind kind = Kind::idle;
        std::string text;  // what a start is doing, for `starting`

        static State idle() { return {Kind::idle, {}}; }
        static State starting(std::string text) { return {Kind::starting, std::move(text)}; }
        static State recording() { return {Kind::recording, {}}; }
        static State stopping() { return {Kind::stopping, {}}; }
        bool is(Kind k) const { return kind == k; }
        bool operator==(const State&) const = default;
    };

    // Where the recorder hands what it produced. The defaults are the shared meeting processor and live answers.
    struct Outlets {
        std::function<void(const std::string& meetingID)> enqueue;
        std::function<void(const TranscriptSegment&)> liveAnswers;
    };

    static MeetingRecorder& shared();
    // A recorder of its own (tests): empty outlets do nothing.
    static std::shared_ptr<MeetingRecorder> create(MeetingStore& store, Outlets outlets);
    ~MeetingRecorder();
    MeetingRecorder(const MeetingRecorder&) = delete;
    MeetingRecorder& operator=(const MeetingRecorder&) = delete;

    Observable<State> state{State::idle()};
    Observable<std::optional<std::string>> meetingID;
    Observable<std::optional<Date>> startedAt;
    Observable<std::vector<TranscriptSegment>> segments;
    Observable<std::vector<TranscriptSegment>> shownSegments;
    Observable<std::map<AudioSource, std::string>> volatileText;
    Observable<std::map<AudioSource, float>> levels;
    Observable<std::optional<Date>> lastCallAudioAt;
    Observable<std::vector<std::string>> warnings;
    Observable<std::string> briefing;

    // Idle: starts a meeting; recording: stops it for processing; otherwise nothing. Returns at once.
    void toggle();
    // Run by the task toggle() launches.
    Task<void> start();
    // `process` false: the stop at quit, saved as interrupted and not queued.
    Task<void> stop(bool process);
    // Waits for a start or stop under way; a meeting still recording then is stopped without processing.
    Task<void> stopForTermination();
    void setBriefing(std::string text);

    bool isRecording(const std::string& id) const;
    void handle(const TranscriptionEvent& event, AudioSource source);
    void replaceTranscriber(AudioSource source, const std::string& message);
    void attach(std::shared_ptr<TranscriptionEngine> engine, AudioSource source);
    Task<void> teardown(bool cancel);
    void reset();
    static void reportStartFailure(const std::exception& error);

    // The last start or stop launched by toggle().
    const Task<void>& transition() const { return transition_; }
    const std::string& locale() const { return locale_; }
    bool hasRunningParts() const;

private:
    MeetingRecorder(MeetingStore& store, Outlets outlets);
    static Task<void> meter(std::weak_ptr<MeetingRecorder> self);
    static Task<void> forwardEvents(std::weak_ptr<MeetingRecorder> self, std::shared_ptr<TranscriptionEngine> engine,
                                    AudioSource source);
    static Task<void> startReplacement(std::weak_ptr<MeetingRecorder> self, AudioSource source, std::string heldID,
                                       std::string locale);

    MeetingStore& store_;
    Outlets outlets_;
    std::unique_ptr<MicrophoneCapture> microphone_;
    std::unique_ptr<SystemAudioCapture> systemAudio_;
    std::map<AudioSource, std::shared_ptr<AudioSourcePipeline>> pipelines_;
    std::map<AudioSource, std::shared_ptr<TranscriptionEngine>> engines_;
    std::map<AudioSource, Task<void>> eventTasks_;
    std::map<AudioSource, int> engineRestarts_;
    std::unique_ptr<SegmentLog> log_;
    bool logFailed_ = false;
    Task<void> meterTask_;
    std::unique_ptr<PowerActivity::Token> activity_;
    std::string locale_ = "en-US";
    Task<void> transition_;
};

}  // namespace quorvel
