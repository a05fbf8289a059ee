#pragma once

// The delegate's views of the process-wide components: the meeting recorder,
// the meeting processor and the dictation controller.

#include <memory>
#include <vector>

#include "app/AppPorts.h"

namespace quorvel {

class MeetingProcessor;
class MeetingRecorder;

class MeetingRecorderPort final : public RecorderPort {
public:
    explicit MeetingRecorderPort(MeetingRecorder& recorder) : recorder_(recorder) {}
    RecorderStatus state() const override;
    std::optional<Date> startedAt() const override;
    void toggle() override;
    Task<void> stopForTermination() override;
    Subscription observeState(std::function<void()> onChange) override;

private:
    MeetingRecorder& recorder_;
};

class MeetingProcessorPort final : public ProcessorPort {
public:
    explicit MeetingProcessorPort(MeetingProcessor& processor) : processor_(processor) {}
    bool hasWork() const override;
    Subscription observeProgress(std::function<void()> onChange) override;

private:
    MeetingProcessor& processor_;
};

class LiveAnswersAdapter final : public LiveAnswersPort {
public:
    void prepare() override;
    void reset() override;
};

class DictationControllerPort final : public DictationPort {
public:
    void start(bool toggled) override;
    void stop() override;
    bool isRunning() const override;
    std::optional<std::string> lastDictation() const override;
};

}  // namespace quorvel
