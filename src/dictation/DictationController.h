#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/AudioBuffer.h"
#include "audio/AudioSourcePipeline.h"
#include "audio/CaptureBackend.h"
#include "audio/MicrophoneCapture.h"
#include "audio/TranscriptionEngine.h"
#include "core/async/Executor.h"
#include "core/async/Task.h"
#include "dictation/LiveTyper.h"

namespace quorvel {

// Turns one press of a dictation shortcut into one dictation: the microphone from key-down, the
// stable words typed live into the application in front, and on stop the final (cleaned) text
// inserted, pasted or copied, always in the order the dictations were made. Everything here
// runs on the main thread except the capture callback.
namespace DictationController {

// One dictation. Sessions are told apart by identity: a session is still current when
// current() is this very object.
class Session {
public:
    std::int64_t number = 0;
    std::unique_ptr<MicrophoneCapture> microphone;
    std::shared_ptr<AudioSourcePipeline> pipeline;
    std::shared_ptr<LiveTyper> typer;  // null when live typing is impossible
    TimePoint startedAt{};
    bool isToggled = false;
    // Its value is null when the engine failed to start.
    std::optional<Task<std::shared_ptr<TranscriptionEngine>>> engineTask;
    std::optional<Task<void>> eventsTask;
    std::optional<Task<void>> meterTask;
    std::optional<Task<void>> silenceTask;
    std::optional<Task<void>> timeLimitTask;
    std::vector<std::string> finals;
    std::string volatileText;
    std::optional<std::string> failure;
};

// Starts a dictation (held when `toggled` is false); does nothing while one runs. Failures are
// shown on the indicator, never returned.
void start(bool toggled);
// Ends the running dictation and inserts its text (a held one shorter than 0.3 s is dropped).
void stop();
// Ends the running dictation without inserting anything and removes what it typed.
void cancel();

// The running dictation; null when idle.
std::shared_ptr<Session> session();
// The final text of the last dictation that produced text in this process.
const std::optional<std::string>& lastDictation();
// Dictations started since launch; the newest session's number.
std::int64_t sessionCounter();
// The tail of the chain of finishing and abandon tasks.
std::optional<Task<void>> lastFinishTask();

// The capture callback: one captured buffer into the pipeline, under the pipeline's lock. Runs on
// the capture's audio thread. The dictation's microphone and the meeting recorder's captures use it.
void feedPipeline(AudioSourcePipeline& pipeline, const AudioBuffer& buffer);
// feedPipeline bound to `pipeline` (kept alive by the callback).
CaptureBackend::BufferCallback feedPipeline(std::shared_ptr<AudioSourcePipeline> pipeline);

// What the controller calls beyond the platform layers; the real ones unless a test replaces them.
struct Services {
    std::function<std::string(const std::string& stored)> resolveLocale;
    std::function<Task<std::shared_ptr<TranscriptionEngine>>(std::string locale)> startEngine;
    std::function<Task<std::optional<std::string>>(std::string spoken)> cleanUp;
    std::function<Task<void>()> prepareSelectedModel;

    static Services real();
};
// Installs `services` and returns the ones it replaces.
Services setServices(Services services);
// Forgets every session, the chain, the counter and lastDictation (tests).
void resetForTesting();

}  // namespace DictationController

}  // namespace quorvel
