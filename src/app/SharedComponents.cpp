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

RecorderState::Kind windowKindOf(MeetingRecorder::State::Kind kind) {
    switch (kind) {
        case MeetingRecorder::State::Kind::starting: return RecorderState::Kind::starting;
        case MeetingRecorder::State::Kind::recording: return RecorderState::Kind::recording;
        case MeetingRecorder::State::Kind::stopping: return RecorderState::Kind::stopping;
        case MeetingRecorder::State::Kind::idle: break;
    }
    return RecorderState::Kind::idle;
}

// Keeps `to` equal to `from` from now on.
template <class T>
Subscription mirror(Observable<T>& from, Observable<T>& to) {
    to = from.get();
    return from.observe([&to](const T& value) { to = value; });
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
std::optional<std::string> DictationControllerPort::lastDictation() const { return DictationController::lastDictation(); }

RecorderModelBridge::RecorderModelBridge(MeetingRecorder& recorder) : recorder_(recorder) {
    mirrors_.push_back(mirror(recorder.meetingID, meetingID));
    mirrors_.push_back(mirror(recorder.startedAt, startedAt));
    mirrors_.push_back(mirror(recorder.segments, segments));
    mirrors_.push_back(mirror(recorder.shownSegments, shownSegments));
    mirrors_.push_back(mirror(recorder.volatileText, volatileText));
    mirrors_.push_back(mirror(recorder.levels, levels));
    mirrors_.push_back(mirror(recorder.lastCallAudioAt, lastCallAudioAt));
    mirrors_.push_back(mirror(recorder.warnings, warnings));
    mirrors_.push_back(mirror(recorder.briefing, briefing));
    auto windowState = [](const MeetingRecorder::State& s) { return RecorderState{windowKindOf(s.kind), s.text}; };
    state = windowState(recorder.state.get());
    mirrors_.push_back(recorder.state.observe([this, windowState](const MeetingRecorder::State& s) { state = windowState(s); }));
}

void RecorderModelBridge::toggle() { recorder_.toggle(); }

void RecorderModelBridge::setBriefing(const std::string& text) { recorder_.setBriefing(text); }

ProcessorModelBridge::ProcessorModelBridge(MeetingProcessor& processor) : processor_(processor) {
    mirror_ = mirror(processor.progress, progress);
}

void ProcessorModelBridge::enqueue(const std::string& id) { processor_.enqueue(id); }

}  // namespace quorvel
