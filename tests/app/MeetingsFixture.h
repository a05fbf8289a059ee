#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app/meetings/MeetingsWindowServices.h"
#include "core/SettingsStore.h"
#include "core/async/Executor.h"
#include "fakes/app/FakeMeetingRecorder.h"
#include "fakes/meetings/FakeFolderRevealer.h"
#include "fakes/meetings/FakeTrash.h"
#include "meetings/MeetingStore.h"
#include "meetings/TempFolder.h"
#include "testing/ManualExecutor.h"

namespace quorvel::testing {

inline Date at(int secondsAfterBase) {
    // 2026-03-14T13:05:09Z
    return Date(std::chrono::seconds(1773493509 + secondsAfterBase));
}

inline Meeting makeMeeting(std::string id, Meeting::Status status, int start, std::optional<int> end = {}) {
    Meeting m;
    m.id = std::move(id);
    m.startedAt = at(start);
    if (end) m.endedAt = at(*end);
    m.localeIdentifier = "en-US";
    m.status = status;
    return m;
}

// A store in a private folder, fakes for the recorder, processor, Trash and file manager, in-memory settings.
struct MeetingsFixture {
    // The live pane's ticks run on the main executor: here a virtual clock that wall time follows.
    ManualExecutor executor;
    ScopedMainExecutor mainScope{executor};
    TimePoint virtualStart = executor.now();
    TempFolder folder;
    std::shared_ptr<FakeTrash> trash = std::make_shared<FakeTrash>(folder / "Trash");
    MeetingStore store{folder / "Meetings", trash};
    std::shared_ptr<FakeMeetingRecorder> recorder = std::make_shared<FakeMeetingRecorder>();
    std::shared_ptr<FakeMeetingProcessor> processor = std::make_shared<FakeMeetingProcessor>();
    std::shared_ptr<FakeFolderRevealer> revealer = std::make_shared<FakeFolderRevealer>();
    InMemorySettingsStore settings;
    Date now() const { return at(0) + std::chrono::duration_cast<Date::duration>(executor.now() - virtualStart); }

    MeetingsWindowServices services() {
        MeetingsWindowServices s;
        s.store = &store;
        s.recorder = recorder;
        s.processor = processor;
        s.settings = &settings;
        s.revealer = revealer;
        s.now = [this] { return now(); };
        return s;
    }

    // Writes the meeting's folder and "meeting.json" and lists it as the store would.
    void add(const Meeting& meeting) {
        std::filesystem::create_directories(store.root() / meeting.id);
        store.meetings.mutate([&](auto& list) { list.push_back(meeting); });
        store.save(meeting);
    }
};

}  // namespace quorvel::testing
