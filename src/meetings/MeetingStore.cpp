/*
 * Keeps the list of meetings in memory in step with one folder per meeting on disk. load() fills
 * the list from the folders, and until it runs the list holds only what create() has added. After
 * that, create() and save() write "meeting.json" before they touch the list, and deleteMeeting()
 * and trash() deal with the folder before dropping the entry. The folder name doubles as the
 * meeting id, so an id has to be a plain folder name before a path built from it is written, moved
 * or removed.
 */
#include "meetings/MeetingStore.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "core/Files.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "meetings/SegmentLog.h"
#include "meetings/Trash.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

const Logger& storeLog() {
    static const Logger log("Store");
    return log;
}

// Looks at the entry itself without following links, so a symbolic link to a missing target still
// counts as a taken name.
bool somethingExists(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

std::string describe(const std::exception& e) { return e.what(); }

}  // namespace

// Built on first use and not loaded here: the list stays empty until load() is called.
MeetingStore& MeetingStore::shared() {
    static MeetingStore store(defaultRoot());
    return store;
}

fs::path MeetingStore::defaultRoot() { return applicationSupportDirectory() / "Meetings"; }

MeetingStore::MeetingStore(fs::path root, std::shared_ptr<Trash> trash)
    : root_(std::move(root)), trash_(std::move(trash)) {}

// Fractions of a second are floored, so 09:30:00.9 gives "09-30-00" and two meetings begun within
// one second get the same name; create() tells them apart.
std::string folderName(Date date) {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%S", &local);
    return text;
}

// Only the exact names "." and ".." are refused, so "..notes" passes. A NUL would end the path
// early once it reaches a system call.
bool isPlainFolderName(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

// Joins without checking: an absolute id would replace root_ altogether, which is how path's "/"
// operator works.
fs::path MeetingStore::fileURL(std::string_view id, std::string_view name) const { return root_ / id / name; }

std::optional<fs::path> MeetingStore::audioURL(std::string_view id, AudioSource source) const {
    for (const char* extension : {".caf", ".m4a"}) {
        fs::path candidate = fileURL(id, std::string(rawValue(source)) + extension);
        std::error_code ec;
        // An error while checking counts as absent, so the search moves on to the next extension.
        if (fs::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

fs::path MeetingStore::compressedAudioURL(std::string_view id, AudioSource source) const {
    return fileURL(id, std::string(rawValue(source)) + ".m4a");
}

// Gives a copy; a change to it reaches the list and the disk only through save().
std::optional<Meeting> MeetingStore::meeting(std::string_view id) const {
    for (const Meeting& m : meetings.get())
        if (m.id == id) return m;
    return std::nullopt;
}

Meeting MeetingStore::create(const std::string& localeIdentifier, Date startedAt) {
    fs::create_directories(root_);
    std::string base = folderName(startedAt);
    std::string name = base;
    // The first name tried is the bare time stamp, then "-2", "-3" and so on. A create_directory
    // error other than an existing folder throws and ends the search.
    for (int counter = 2;; ++counter) {
        // create_directory reports a name taken since the existence check instead of reusing it.
        if (!somethingExists(root_ / name) && fs::create_directory(root_ / name)) break;
        name = base + "-" + std::to_string(counter);
    }
    Meeting meeting;
    meeting.id = name;
    meeting.startedAt = startedAt;
    meeting.localeIdentifier = localeIdentifier;
    meeting.status = Meeting::Status::recording;
    try {
        writeFileAtomically(fileURL(name, "meeting.json"), encodeJSON(Json(meeting)));
    } catch (...) {
        // A folder without its record would be a meeting nobody can open or delete.
        std::error_code ec;
        fs::remove_all(root_ / name, ec);
        throw;
    }
    // Listed only once the record is written, so a failed create() leaves the list as it was.
    // Putting it in front keeps newest first without sorting again.
    meetings.mutate([&](std::vector<Meeting>& list) { list.insert(list.begin(), meeting); });
    return meeting;
}

void MeetingStore::save(const Meeting& meeting) {
    try {
        // Thrown inside the try so that a bad id is logged like a failed write and nothing is
        // written for it.
        if (!isPlainFolderName(meeting.id))
            throw std::system_error(EINVAL, std::generic_category(), "The meeting id is not a folder name");
        writeFileAtomically(fileURL(meeting.id, "meeting.json"), encodeJSON(Json(meeting)));
    } catch (const std::exception& e) {
        storeLog().error("Couldn't save meeting %{public}s: %s", pub(meeting.id), priv(describe(e)));
    }
    auto& list = meetings.get();
    auto found = std::find_if(list.begin(), list.end(), [&](const Meeting& m) { return m.id == meeting.id; });
    // An unlisted meeting is written but not added. load() relies on this when it saves recovered
    // meetings before the list is set.
    if (found == list.end()) return;
    auto index = found - list.begin();
    meetings.mutate([&](std::vector<Meeting>& entries) { entries[static_cast<std::size_t>(index)] = meeting; });
}

void MeetingStore::deleteMeeting(const std::string& id) {
    // An empty id would resolve to the root itself and ".." to its parent, and remove_all would
    // take everything below. Such an id skips the disk but can still be dropped from the list.
    if (isPlainFolderName(id)) {
        std::error_code ec;
        fs::remove_all(root_ / id, ec);
    }
    const auto& list = meetings.get();
    if (std::none_of(list.begin(), list.end(), [&](const Meeting& m) { return m.id == id; })) return;
    meetings.mutate(
        [&](std::vector<Meeting>& entries) { std::erase_if(entries, [&](const Meeting& m) { return m.id == id; }); });
}

void MeetingStore::trash(const std::string& id) {
    if (!isPlainFolderName(id))
        throw std::system_error(EINVAL, std::generic_category(), "The meeting id is not a folder name");
    // The local shared_ptr keeps the Trash alive for the whole move, even if another one is
    // installed meanwhile.
    std::shared_ptr<Trash> bin = trash_ ? trash_ : currentTrash();
    if (!bin) throw std::runtime_error("There is no Trash on this computer.");
    // Has to come before the list changes: if it throws, the meeting stays listed.
    bin->moveToTrash(root_ / id);
    const auto& list = meetings.get();
    if (std::none_of(list.begin(), list.end(), [&](const Meeting& m) { return m.id == id; })) return;
    meetings.mutate(
        [&](std::vector<Meeting>& entries) { std::erase_if(entries, [&](const Meeting& m) { return m.id == id; }); });
}

std::optional<Date> MeetingStore::recoveredEnd(const Meeting& meeting) const {
    std::vector<TranscriptSegment> segments = readSegments(segmentsURL(meeting.id));
    if (segments.empty()) return std::nullopt;
    // Takes the largest end rather than the last line's, since the log need not be ordered by end
    // time. Ends of 12.5, 40.0 and 38.2 give startedAt plus 40 seconds. Starting from the first
    // segment instead of zero keeps the result right even if every end is negative.
    double last = segments.front().end;
    for (const TranscriptSegment& s : segments) last = std::max(last, s.end);
    last = std::clamp(last, -1e9, 1e9);  // a hand-edited log must not overflow the clock
    return meeting.startedAt + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(last));
}

void MeetingStore::load() {
    std::error_code ec;
    fs::create_directories(root_, ec);

    std::vector<Meeting> loaded;
    // Replaces whatever ec held from create_directories. If the root can't be opened the loop
    // doesn't run and the list ends up empty; an error while advancing ends the loop but keeps the
    // meetings read so far.
    fs::directory_iterator entries(root_, ec);
    for (fs::directory_iterator end; !ec && entries != end; entries.increment(ec)) {
        fs::path file = entries->path() / "meeting.json";
        std::optional<std::string> bytes = readFile(file);
        // Stray files and folders without a readable record are passed over without a log entry.
        if (!bytes) continue;
        Meeting meeting;
        try {
            meeting = decodeJSON(*bytes).get<Meeting>();
            // The id names the folder every later write goes to: "..", "/" or an absolute path would
            // take those writes (and the Trash) outside the root.
            if (!isPlainFolderName(meeting.id))
                throw JSONDecodingError("The meeting id \"" + meeting.id + "\" is not a folder name.");
            // A meeting is known by its folder: a copied or edited file naming another folder would have
            // recovery overwrite that meeting and list one id twice.
            if (meeting.id != entries->path().filename().string())
                throw JSONDecodingError("The meeting id \"" + meeting.id + "\" does not match its folder \"" +
                                        entries->path().filename().string() + "\".");
        } catch (const std::exception& e) {
            storeLog().error("Skipping unreadable %{public}s: %s", pub(file.string()), priv(describe(e)));
            continue;
        }
        if (meeting.status == Meeting::Status::recording || meeting.status == Meeting::Status::processing) {
            storeLog().info("Meeting %{public}s was interrupted (%{public}s)", pub(meeting.id),
                            pub(std::string(rawValue(meeting.status))));
            // Must run before the status changes, because the old status decides it. A recording
            // without a readable segment ends at its own start, giving it zero length; a meeting
            // cut off while processing keeps the end it has.
            if (meeting.status == Meeting::Status::recording && !meeting.endedAt)
                meeting.endedAt = recoveredEnd(meeting).value_or(meeting.startedAt);
            meeting.status = Meeting::Status::interrupted;
            save(meeting);
        }
        loaded.push_back(std::move(meeting));
    }
    // Directory order is unspecified, hence the sort; meetings with equal start times stay in the
    // order they were read.
    std::stable_sort(loaded.begin(), loaded.end(),
                     [](const Meeting& a, const Meeting& b) { return a.startedAt > b.startedAt; });
    meetings.set(std::move(loaded));
}

}  // namespace quorvel
