/*
 * Adapts the real recorder and processor to the models the window observes. Each mirror copies the
 * current values when it is built and then forwards later changes through subscriptions it holds,
 * while commands go straight to the wrapped object.
 */
#include "app/meetings/SharedMeetingModels.h"

#include <vector>

#include "meetings/MeetingProcessor.h"
#include "meetings/MeetingRecorder.h"

namespace quorvel {

namespace {

RecorderState windowState(const MeetingRecorder::State& state) {
    switch (state.kind) {
    case MeetingRecorder::State::Kind::idle: return RecorderState::idle();
    case MeetingRecorder::State::Kind::starting: return RecorderState::starting(state.text);
    case MeetingRecorder::State::Kind::recording: return RecorderState::recording();
    case MeetingRecorder::State::Kind::stopping: return RecorderState::stopping();
    }
    // Reached only by a value outside the four enumerators; it then counts as idle.
    return RecorderState::idle();
}

// Copies the present value before subscribing, so `to` is right even if `from` does not change
// again. The callback keeps a reference to `to`, which must therefore outlive the returned
// subscription.
template <class T>
Subscription mirror(Observable<T>& from, Observable<T>& to) {
    to.set(from.get());
    return from.observe([&to](const T& value) { to.set(value); });
}

// Holds a plain reference, so the recorder must outlive the mirror.
class RecorderMirror final : public MeetingRecorderModel {
public:
    explicit RecorderMirror(MeetingRecorder& recorder) : recorder_(recorder) {
        state.set(windowState(recorder.state.get()));
        // State needs its own observer because its type differs and has to pass through
        // windowState(). The callback captures `this`, so the mirror must stay at one address.
        subscriptions_.push_back(
            recorder.state.observe([this](const MeetingRecorder::State& s) { state.set(windowState(s)); }));
        subscriptions_.push_back(mirror(recorder.meetingID, meetingID));
        subscriptions_.push_back(mirror(recorder.startedAt, startedAt));
        subscriptions_.push_back(mirror(recorder.segments, segments));
        subscriptions_.push_back(mirror(recorder.shownSegments, shownSegments));
        subscriptions_.push_back(mirror(recorder.volatileText, volatileText));
        subscriptions_.push_back(mirror(recorder.levels, levels));
        subscriptions_.push_back(mirror(recorder.lastCallAudioAt, lastCallAudioAt));
        subscriptions_.push_back(mirror(recorder.warnings, warnings));
        subscriptions_.push_back(mirror(recorder.briefing, briefing));
    }
    void toggle() override { recorder_.toggle(); }
    void setBriefing(const std::string& text) override { recorder_.setBriefing(text); }

private:
    MeetingRecorder& recorder_;
    std::vector<Subscription> subscriptions_;
};

class ProcessorMirror final : public MeetingProcessorModel {
public:
    // `progress` belongs to the base class and so exists before subscription_ is initialised, and
    // is destroyed after it.
    explicit ProcessorMirror(MeetingProcessor& processor)
        : processor_(processor), subscription_(mirror(processor.progress, progress)) {}
    void enqueue(const std::string& id) override { processor_.enqueue(id); }

private:
    MeetingProcessor& processor_;
    Subscription subscription_;
};

}  // namespace

std::shared_ptr<MeetingRecorderModel> recorderModel(MeetingRecorder& recorder) {
    return std::make_shared<RecorderMirror>(recorder);
}

std::shared_ptr<MeetingProcessorModel> processorModel(MeetingProcessor& processor) {
    return std::make_shared<ProcessorMirror>(processor);
}

}  // namespace quorvel
