/*
 * Gathers the process-wide services into one struct for a Meetings window. The recorder, processor
 * and revealer come from their installed slots, and a default goes along for a slot that is still
 * empty.
 */
#include "app/meetings/MeetingsWindowServices.h"

#include <chrono>

#include "app/meetings/SharedMeetingModels.h"
#include "core/Installed.h"
#include "core/SettingsStore.h"
#include "meetings/MeetingProcessor.h"
#include "meetings/MeetingRecorder.h"
#include "meetings/MeetingStore.h"
#include "platform/linux/filemanager/FileManagerRevealer.h"

namespace quorvel {

MeetingsWindowServices MeetingsWindowServices::shared() {
    MeetingsWindowServices services;
    services.store = &MeetingStore::shared();
    services.settings = SettingsStore::shared().get();  // the application installs its store once, before any window
    // The default goes in as a lambda, so building the mirror and subscribing it to the recorder
    // is left to getOrInstall instead of happening up front.
    services.recorder =
        installed<MeetingRecorderModel>().getOrInstall([] { return recorderModel(MeetingRecorder::shared()); });
    services.processor =
        installed<MeetingProcessorModel>().getOrInstall([] { return processorModel(MeetingProcessor::shared()); });
    services.revealer = installed<FolderRevealer>().getOrInstall(
        []() -> std::shared_ptr<FolderRevealer> { return std::make_shared<FileManagerRevealer>(); });
    services.now = [] { return std::chrono::system_clock::now(); };
    return services;
}

}  // namespace quorvel
