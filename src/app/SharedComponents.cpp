#include "app/SharedComponents.h"

#include "dictation/DictationController.h"
#include "meetings/LiveAnswers.h"
#include "meetings/MeetingProcessor.h"
#include "meetings/MeetingRecorder.h"

namespace quorvel {

namespace {

RecorderPhase phaseOf(MeetingRecorder::State::Kind kind) {
    switch (kind) {
    case MeetingRecorder::State::Kind::starting: return RecorderPhase::starting;
    case MeetingRecorder::State::Kind::recording: return RecorderPhase::recording;
    case MeetingRecorder::State::Kind::stopping: return RecorderPhase::stopping;
    case MeetingRecorder::State::Kind::idle: break;
    }
    return RecorderPhase::idle;
}

}  // namespace

RecorderStatus MeetingRecorderPort::state() const {
    const auto& s = recorder_.state.get();
    return {phaseOf(s.kind), s.text};
}

std::optional<Date> MeetingRecorderPort::startedAt() const { return recorder_.startedAt.get(); }

void MeetingRecorderPort::toggle() { recorder_.toggle(); }

Task<void> MeetingRecorderPort::stopForTermination() { return recorder_.stopForTermination(); }

Subscription MeetingRecorderPort::observeState(std::function<void()> onChange) {
    return recorder_.state.observe([onChange = std::move(onChange)](const MeetingRecorder::State&) { onChange(); });
}

bool MeetingProcessorPort::hasWork() const { return !processor_.progress.get().empty(); }

Subscription MeetingProcessorPort::observeProgress(std::function<void()> onChange) {
    return processor_.progress.observe(
        [onChange = std::move(onChange)](const std::map<std::string, std::string>&) { onChange(); });
}

void LiveAnswersAdapter::prepare() { LiveAnswers::shared().prepare(); }
void LiveAnswersAdapter::reset() { LiveAnswers::shared().reset(); }

void DictationControllerPort::start(bool toggled) { DictationController::start(toggled); }
void DictationControllerPort::stop() { DictationController::stop(); }
bool DictationControllerPort::isRunning() const { return DictationController::session() != nullptr; }
std::optional<std::string> DictationControllerPort::lastDictation() const {
    return DictationController::lastDictation();
}

}  // namespace quorvel
