// Files a user or a crash can damage: one input is read as a meeting folder's "meeting.json" and
// "segments.jsonl" (loaded and recovered by the store) and as the settings file (loaded, then changed).

#include "FuzzInput.h"
#include "core/Json.h"
#include "core/Logger.h"
#include "core/SettingsStore.h"
#include "meetings/Meeting.h"
#include "meetings/MeetingStore.h"
#include "meetings/SegmentLog.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        Logger::setStderrEnabled(false);  // the store logs every skipped entry
        return true;
    }();
    (void)quiet;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto folder = fuzz::freshFolder();

    try {
        (void)decodeJSON(text).get<Meeting>();
    } catch (const JSONDecodingError&) {
    } catch (const Json::exception&) {}

    const auto root = folder / "Meetings";
    std::filesystem::create_directories(root / "m");
    fuzz::writeFile(root / "m" / "meeting.json", text);
    fuzz::writeFile(root / "m" / "segments.jsonl", text);
    (void)readSegments(root / "m" / "segments.jsonl");
    MeetingStore store(root);
    store.load();
    for (const Meeting& meeting : store.meetings.get()) (void)encodeJSON(Json(meeting));

    fuzz::writeFile(folder / "settings.json", text);
    JsonFileSettingsStore settings(folder / "settings.json");
    settings.setString("aiProvider", "OpenAI");
    return 0;
}
