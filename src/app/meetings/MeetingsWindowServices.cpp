#include "app/meetings/MeetingsWindowServices.h"

#include <chrono>

#include "core/Installed.h"
#include "core/Logger.h"
#include "core/SettingsStore.h"
#include "meetings/MeetingStore.h"

namespace quorvel {

namespace {

Logger& log() {
    static Logger logger("MeetingsWindow");
    return logger;
}

// Stands in while the application has installed no recorder: the window shows an idle recorder.
class NoRecorder final : public MeetingRecorderModel {
public:
    void toggle() override { log().error("No meeting recorder is installed"); }
    void setBriefing(const std::string& text) override { briefing = text; }
};

class NoProcessor final : public MeetingProcessorModel {
public:
    void enqueue(const std::string& id) override { log().error("No meeting processor is installed"); }
};

class NoRevealer final : public FolderRevealer {
public:
    void reveal(const std::filesystem::path&) override { log().error("No file manager is installed"); }
};

}  // namespace

MeetingsWindowServices MeetingsWindowServices::shared() {
    MeetingsWindowServices services;
    services.store = &MeetingStore::shared();
    services.settings = &SettingsStore::shared();
    services.recorder = installed<MeetingRecorderModel>().getOrInstall([] { return std::make_shared<NoRecorder>(); });
    services.processor =
        installed<MeetingProcessorModel>().getOrInstall([] { return std::make_shared<NoProcessor>(); });
    services.revealer = installed<FolderRevealer>().getOrInstall([] { return std::make_shared<NoRevealer>(); });
    services.now = [] { return std::chrono::system_clock::now(); };
    return services;
}

}  // namespace quorvel
