#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio/AudioSource.h"
#include "core/Json.h"
#include "core/Observable.h"
#include "meetings/TranscriptSegment.h"

namespace quorvel {

// The recorder's state as the window shows it.
struct RecorderState {
    enum class Kind { idle, starting, recording, stopping };
    Kind kind = Kind::idle;
    std::string step;  // while starting: the step being prepared, shown to the user

    static RecorderState idle() { return {}; }
    static RecorderState starting(std::string step) { return {Kind::starting, std::move(step)}; }
    static RecorderState recording() { return {Kind::recording, {}}; }
    static RecorderState stopping() { return {Kind::stopping, {}}; }
    bool operator==(const RecorderState&) const = default;
};

// What the Meetings window reads of the meeting recorder and the two things it asks of it.
// The fields mirror the recorder's own observable fields, in the order it changes them, so a window
// follows a recording without knowing how the recorder is built.
class MeetingRecorderModel {
public:
    virtual ~MeetingRecorderModel() = default;

    Observable<RecorderState> state;
    Observable<std::optional<std::string>> meetingID;
    Observable<std::optional<Date>> startedAt;
    Observable<std::vector<TranscriptSegment>> segments;       // every final segment, echoes included
    Observable<std::vector<TranscriptSegment>> shownSegments;  // echoes of the call removed
    Observable<std::map<AudioSource, std::string>> volatileText;
    Observable<std::map<AudioSource, float>> levels;
    Observable<std::optional<Date>> lastCallAudioAt;
    Observable<std::vector<std::string>> warnings;
    Observable<std::string> briefing;

    // Starts or stops a recording; ignored while starting or stopping.
    virtual void toggle() = 0;
    // The whole context text; stored with the running meeting as well.
    virtual void setBriefing(const std::string& text) = 0;
};

}  // namespace quorvel
