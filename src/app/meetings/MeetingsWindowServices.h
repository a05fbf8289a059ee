#pragma once

#include <functional>
#include <memory>

#include "meetings/FolderRevealer.h"
#include "app/meetings/MeetingProcessorModel.h"
#include "app/meetings/MeetingRecorderModel.h"
#include "core/Json.h"

namespace quorvel {

class MeetingStore;
class SettingsStore;

// Everything a Meetings window reads and acts on. The process-wide set comes from shared(); tests build
// their own from fakes.
struct MeetingsWindowServices {
    MeetingStore* store = nullptr;
    std::shared_ptr<MeetingRecorderModel> recorder;
    std::shared_ptr<MeetingProcessorModel> processor;
    SettingsStore* settings = nullptr;
    std::shared_ptr<FolderRevealer> revealer;
    // Wall-clock time for the live clock and the call-audio hint (timers run on the main executor).
    std::function<Date()> now;

    // MeetingStore::shared(), SettingsStore::shared(), and the recorder, processor and revealer installed
    // with installed<MeetingRecorderModel>() and so on; when none is, views of MeetingRecorder::shared() and
    // MeetingProcessor::shared() and the desktop's file manager, installed from then on.
    static MeetingsWindowServices shared();
};

}  // namespace quorvel
