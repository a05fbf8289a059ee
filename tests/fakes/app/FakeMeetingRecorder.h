#pragma once

#include <string>
#include <vector>

#include "app/meetings/MeetingProcessorModel.h"
#include "app/meetings/MeetingRecorderModel.h"

namespace quorvel {

// A recorder whose fields the test sets by hand; it counts toggles and keeps every briefing it was given.
class FakeMeetingRecorder final : public MeetingRecorderModel {
public:
    void toggle() override { ++toggles; }
    void setBriefing(const std::string& text) override {
        briefings.push_back(text);
        briefing = text;
    }
    int toggles = 0;
    std::vector<std::string> briefings;
};

// A processor that only records what was queued; the test sets the progress itself.
class FakeMeetingProcessor final : public MeetingProcessorModel {
public:
    void enqueue(const std::string& id) override {
        enqueued.push_back(id);
        if (!progress->count(id)) progress.mutate([&](auto& p) { p[id] = "Waiting…"; });
    }
    std::vector<std::string> enqueued;
};

}  // namespace quorvel
