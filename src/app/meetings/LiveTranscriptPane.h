#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "app/meetings/MeetingRecorderModel.h"
#include "core/Observable.h"

class QLabel;
class QVBoxLayout;

namespace quorvel {

class LevelMeter;
class TranscriptView;

// The detail pane while the selected meeting is the one being recorded: how long it has run, the input
// levels, the recorder's warnings and a hint when no call audio has been heard for a while, over the live
// transcript. Everything is read from the recorder as it publishes; the only timers are the clock's
// one-second and the hint's five-second ticks, counted from the start and run on the main executor.
class LiveTranscriptPane final : public QWidget {
public:
    LiveTranscriptPane(MeetingRecorderModel& recorder, std::function<Date()> now, QWidget* parent = nullptr);
    ~LiveTranscriptPane() override;

    QLabel* clock() const { return clock_; }
    QLabel* callAudioHint() const { return hint_; }
    LevelMeter* microphoneMeter() const { return you_; }
    LevelMeter* callMeter() const { return call_; }
    TranscriptView* transcript() const { return transcript_; }
    std::vector<QString> warningTexts() const;

private:
    void startedAtChanged();
    void clockTick(std::uint64_t generation);
    void hintTick(std::uint64_t generation);
    void showHint();
    void updateLevels();
    void updateWarnings();
    void updateFinalRows();
    void updateVolatileRows();
    void segmentsChanged();

    MeetingRecorderModel& recorder_;
    std::function<Date()> now_;
    QLabel* clock_;
    QLabel* hint_;
    LevelMeter* you_;
    LevelMeter* call_;
    QVBoxLayout* warnings_;
    std::vector<QWidget*> warningRows_;
    TranscriptView* transcript_;

    std::uint64_t generation_ = 0;  // ticks of an earlier start are dropped
    std::optional<Date> hintTickDate_;
    std::size_t segmentCount_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<Subscription> subscriptions_;
};

}  // namespace quorvel
