#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/AudioSource.h"
#include "core/Json.h"
#include "core/Observable.h"
#include "meetings/Meeting.h"

namespace quorvel {

class Trash;

// Every meeting is one folder under `root()`, named by its id; this store names and creates the folders,
// writes and reads "meeting.json", recovers meetings cut off by a crash and removes meetings.
// Main thread only; all file work is synchronous.
class MeetingStore {
public:
    static MeetingStore& shared();
    // $XDG_DATA_HOME/Quorvel/Meetings
    static std::filesystem::path defaultRoot();

    // `trash` null: the Trash installed with setTrash() at the time of trash().
    explicit MeetingStore(std::filesystem::path root, std::shared_ptr<Trash> trash = nullptr);

    const std::filesystem::path& root() const { return root_; }
    // Newest first after load().
    Observable<std::vector<Meeting>> meetings;

    // Reads every folder's "meeting.json"; meetings still marked recording or processing become interrupted.
    void load();
    std::optional<Meeting> meeting(std::string_view id) const;
    // Makes the folder and its "meeting.json"; throws the file-system or encoding error (a folder made
    // before a failed write stays).
    Meeting create(const std::string& localeIdentifier, Date startedAt);
    // Never throws: a failure is logged, and the listed entry is updated all the same.
    void save(const Meeting& meeting);
    // Removes the folder (a failure is ignored) and the listed entries with that id.
    void deleteMeeting(const std::string& id);
    // Moves the folder to the Trash; throws the failure and then leaves the list unchanged.
    void trash(const std::string& id);

    std::filesystem::path fileURL(std::string_view id, std::string_view name) const;
    std::filesystem::path segmentsURL(std::string_view id) const { return fileURL(id, "segments.jsonl"); }
    std::filesystem::path turnsURL(std::string_view id) const { return fileURL(id, "turns.json"); }
    std::filesystem::path summaryURL(std::string_view id) const { return fileURL(id, "summary.md"); }
    std::filesystem::path transcriptURL(std::string_view id) const { return fileURL(id, "transcript.md"); }
    // The ".caf" when it exists, else the ".m4a" when that exists.
    std::optional<std::filesystem::path> audioURL(std::string_view id, AudioSource source) const;
    std::filesystem::path compressedAudioURL(std::string_view id, AudioSource source) const;
    // startedAt plus the largest segment end of the meeting's log; none without a readable segment.
    std::optional<Date> recoveredEnd(const Meeting& meeting) const;

private:
    std::filesystem::path root_;
    std::shared_ptr<Trash> trash_;
};

// "yyyy-MM-dd'T'HH-mm-ss" in the local time zone.
std::string folderName(Date date);

// A meeting id names a folder directly inside the root: one plain path component. Ids read from a
// file must pass this before the store touches any path built from them.
bool isPlainFolderName(std::string_view id);

}  // namespace quorvel
