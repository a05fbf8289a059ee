// The meeting store on a private folder: naming, recovery at load, skipped entries, crafted ids,
// saving, deleting, the Trash and the file URLs.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include "fakes/meetings/FakeTrash.h"
#include "TempFolder.h"
#include "core/Logger.h"
#include "meetings/MeetingStore.h"
#include "meetings/SegmentLog.h"
#include "testing/LogCapture.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::FakeTrash;
using testing::readText;
using testing::TempFolder;
using testing::writeText;

// Runs the meeting store against real files in a temporary folder and checks that its list in
// memory, the meeting.json files and the captured log agree. Tests plant files by hand or call
// create, then load, save, trash or delete, and compare all three. The store lists newest meetings
// first, and load marks meetings left recording or processing as interrupted and writes that back.
// Entries it can't accept are logged and left as they are. The fixture fixes the time zone before
// each test, since folder names use local time.
Date at(const char* iso) { return *parseISO8601(iso); }

class MeetingStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One hour ahead of UTC, without daylight saving, so local folder names are predictable.
        const char* tz = getenv("TZ");
        // Copied into a string because setenv may invalidate the pointer from getenv. No value
        // records that TZ was unset, so TearDown removes it instead of setting it to an empty
        // text.
        savedTZ_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        // POSIX offsets count westwards, so -1 means one hour ahead of UTC: 13:05:09Z becomes
        // 14:05:09 local time.
        setenv("TZ", "QRV-1", 1);
        tzset();
    }
    void TearDown() override {
        if (savedTZ_) setenv("TZ", savedTZ_->c_str(), 1);
        else unsetenv("TZ");
        // The C library keeps the zone it last read, so it has to be told about the restored
        // variable.
        tzset();
    }

    // Two levels below the temporary folder, which leaves a parent inside it where tests can look
    // for files that escaped the root. Nothing exists here until a test or the store creates it.
    fs::path root() const { return folder_ / "Quorvel/Meetings"; }

    // A folder with a hand-written meeting.json (and optionally a segment log).
    void plant(const std::string& folder, const std::string& json, const std::string& segments = "") {
        writeText(root() / folder / "meeting.json", json);
        // An empty string means no log file at all; a case that wants a log without segments
        // passes "\n".
        if (!segments.empty()) writeText(root() / folder / "segments.jsonl", segments);
    }

    // The values are pasted in without escaping, and extra must be ready JSON that starts with its
    // own comma.
    static std::string meetingJSON(const std::string& id, const std::string& status, const std::string& startedAt,
                                   const std::string& extra = "") {
        return R"({"id":")" + id + R"(","localeIdentifier":"en-US","processingNotes":[],"startedAt":")" + startedAt +
               R"(","status":")" + status + "\"" + extra + "}";
    }

    static std::string segmentLine(double start, double end) {
        // Ends with a line feed, so calls can be joined with + to make a longer log.
        return encodeJSON(Json(TranscriptSegment{Uuid::random(), AudioSource::system, start, end, "words"})) + "\n";
    }

    std::vector<std::string> ids(const MeetingStore& store) const {
        std::vector<std::string> out;
        for (const Meeting& m : store.meetings.get()) out.push_back(m.id);
        return out;
    }

    TempFolder folder_;
    LogCapture log_;
    std::optional<std::string> savedTZ_;
};

TEST_F(MeetingStoreTest, CreateNamesFoldersByLocalStartTimeWithCounters) {
    MeetingStore store(root());
    const Date start = at("2026-03-14T13:05:09Z") + std::chrono::milliseconds(400);
    // The name uses local time and drops the 400 ms.
    EXPECT_EQ(folderName(start), "2026-03-14T14-05-09");

    Meeting first = store.create("en-US", start);
    Meeting second = store.create("en-US", start);
    // Takes the -3 name, so the third meeting must skip to -4. Any existing entry blocks a name,
    // whether or not it is a listed meeting.
    writeText(root() / "2026-03-14T14-05-09-3", "a plain file takes the name too");
    Meeting third = store.create("de-DE", start);

    EXPECT_EQ(first.id, "2026-03-14T14-05-09");
    EXPECT_EQ(second.id, "2026-03-14T14-05-09-2");
    EXPECT_EQ(third.id, "2026-03-14T14-05-09-4");
    // All three start at the same moment; the one created last comes first.
    EXPECT_EQ(ids(store), (std::vector<std::string>{third.id, second.id, first.id}));
    EXPECT_EQ(first.status, Meeting::Status::recording);
    EXPECT_EQ(first.startedAt, start);  // in memory the fraction stays
    // The file holds the start in UTC, 13:05, though the folder is named by local time, 14:05.
    EXPECT_EQ(readText(root() / first.id / "meeting.json"),
              R"({"id":"2026-03-14T14-05-09","localeIdentifier":"en-US","processingNotes":[],)"
              R"("startedAt":"2026-03-14T13:05:09Z","status":"recording"})");
    EXPECT_EQ(store.meeting(third.id)->localeIdentifier, "de-DE");
    EXPECT_FALSE(store.meeting("2026-03-14T14-05-09-3"));
}

TEST_F(MeetingStoreTest, CreateThrowsWhenTheFolderCantBeMade) {
    // A plain file sits where a parent folder is needed, so creating the folders fails.
    // Constructing the store must still work, and the failed create must leave nothing in the
    // list.
    writeText(folder_ / "Quorvel", "a file where the folder should be");
    MeetingStore store(root());
    EXPECT_THROW(store.create("en-US", at("2026-03-14T13:05:09Z")), fs::filesystem_error);
    EXPECT_TRUE(store.meetings->empty());
}

TEST_F(MeetingStoreTest, LoadRecoversInterruptedMeetings) {
    const std::string start = "2026-03-14T10:00:00Z";
    struct Case {
        const char* id;
        std::string json;
        std::string segments;
        std::optional<std::string> endedAt;  // expected, as stored after the load
    };
    // An interrupted recording without an end gets one from its log: 10:00:00 plus 80.25 s is
    // stored as 10:01:20. With no usable segment the end equals the start. An end already present
    // wins, even where the log's 9000 s would give 12:30. A meeting caught while processing gets
    // no end, although it has a log.
    const Case cases[] = {
        {"rec-log", meetingJSON("rec-log", "recording", start), segmentLine(0, 12.5) + segmentLine(3, 80.25),
         "2026-03-14T10:01:20Z"},
        {"rec-no-log", meetingJSON("rec-no-log", "recording", start), "", start},
        {"rec-empty-log", meetingJSON("rec-empty-log", "recording", start), "\n", start},
        {"rec-garbage-log", meetingJSON("rec-garbage-log", "recording", start), "{\"end\":\n garbage", start},
        {"rec-ended", meetingJSON("rec-ended", "recording", start, R"(,"endedAt":"2026-03-14T10:30:00Z")"),
         segmentLine(0, 9000), "2026-03-14T10:30:00Z"},
        {"proc-no-end", meetingJSON("proc-no-end", "processing", start), segmentLine(0, 50), std::nullopt},
    };
    for (const Case& c : cases) plant(c.id, c.json, c.segments);

    MeetingStore store(root());
    store.load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto meeting = store.meeting(c.id);
        ASSERT_TRUE(meeting);
        EXPECT_EQ(meeting->status, Meeting::Status::interrupted);
        // Decoded from disk again to show that recovery was saved and didn't just change the list.
        Meeting onDisk = decodeJSON(readText(root() / c.id / "meeting.json")).get<Meeting>();
        EXPECT_EQ(onDisk.status, Meeting::Status::interrupted);
        if (c.endedAt) {
            ASSERT_TRUE(onDisk.endedAt);
            EXPECT_EQ(formatISO8601(*onDisk.endedAt), *c.endedAt);
        } else {
            EXPECT_FALSE(onDisk.endedAt);
        }
    }
    // In memory the recovered end keeps its 250 ms; the file checked above has whole seconds.
    EXPECT_EQ(*store.meeting("rec-log")->endedAt, at(start.c_str()) + std::chrono::milliseconds(80250));
    EXPECT_TRUE(log_.contains("Meeting rec-log was interrupted (recording)", "Store"));
    EXPECT_TRUE(log_.contains("Meeting proc-no-end was interrupted (processing)", "Store"));
}

TEST_F(MeetingStoreTest, LoadLeavesFinishedMeetingsUntouchedAndSortsNewestFirst) {
    // Spacing the encoder would never write shows the files are not rewritten.
    const std::string ready = R"({ "id": "ready", "localeIdentifier": "en-US", "processingNotes": ["a"],)"
                              R"( "startedAt": "2026-03-14T09:00:00Z", "status": "ready" })";
    // Interrupted is a settled status like ready, so a second load must not recover it again.
    const std::string interrupted = R"({ "id": "old", "localeIdentifier": "en-US", "processingNotes": [],)"
                                    R"( "startedAt": "2026-01-01T09:00:00Z", "status": "interrupted" })";
    plant("ready", ready);
    plant("old", interrupted);
    plant("new", meetingJSON("new", "ready", "2026-05-01T09:00:00Z"));
    MeetingStore store(root());
    store.load();
    EXPECT_EQ(ids(store), (std::vector<std::string>{"new", "ready", "old"}));
    EXPECT_EQ(readText(root() / "ready/meeting.json"), ready);
    EXPECT_EQ(readText(root() / "old/meeting.json"), interrupted);
    EXPECT_EQ(store.meeting("ready")->processingNotes, std::vector<std::string>{"a"});
}

TEST_F(MeetingStoreTest, EqualStartTimesKeepTheListingOrder) {
    for (const char* id : {"a", "b", "c", "d", "e"}) plant(id, meetingJSON(id, "ready", "2026-03-14T09:00:00Z"));
    std::vector<std::string> listing;
    // The order of directory_iterator is unspecified, so the test asks for it instead of assuming
    // the alphabet. For load to match it, sorting by start time has to be stable.
    for (const auto& entry : fs::directory_iterator(root())) listing.push_back(entry.path().filename().string());
    MeetingStore store(root());
    store.load();
    EXPECT_EQ(ids(store), listing);
}

TEST_F(MeetingStoreTest, LoadSkipsUnreadableEntries) {
    plant("good", meetingJSON("good", "ready", "2026-03-14T09:00:00Z"));
    writeText(root() / ".hidden-file", "left by a file manager");
    fs::create_directories(root() / "empty-folder");
    plant("no-notes",
          R"({"id":"no-notes","localeIdentifier":"en-US","startedAt":"2026-03-14T09:00:00Z","status":"ready"})");
    plant("bad-status", meetingJSON("bad-status", "finished", "2026-03-14T09:00:00Z"));
    plant("bad-json", "{not json");
    MeetingStore store(root());
    store.load();
    EXPECT_EQ(ids(store), std::vector<std::string>{"good"});
    // One entry lacks a required key, one has an unknown status and one isn't JSON. Each is logged
    // with its full path, and none stops the good meeting from loading.
    for (const char* folder : {"no-notes", "bad-status", "bad-json"}) {
        EXPECT_TRUE(log_.contains("Skipping unreadable " + (root() / folder / "meeting.json").string() + ": ", "Store"))
            << folder;
    }
    EXPECT_EQ(log_.count("Skipping unreadable"), 3u);  // the plain file and the empty folder go silently
}

// A meeting is known by its folder: recovering a copied "recording" file that names another folder
// once overwrote that meeting's file and listed its id twice.
TEST_F(MeetingStoreTest, AnIdThatDisagreesWithItsFolderIsUnreadable) {
    const std::string b = meetingJSON("b", "ready", "2026-03-14T09:00:00Z", R"(,"briefing":"b's own")");
    // Folder a holds id b with status recording, the status that makes load write the file back.
    // Written by id, that would land in folder b.
    const std::string a = meetingJSON("b", "recording", "2026-03-14T10:00:00Z");
    plant("b", b);
    plant("a", a, segmentLine(0, 5));
    MeetingStore store(root());
    store.load();
    EXPECT_EQ(ids(store), std::vector<std::string>{"b"});
    EXPECT_EQ(readText(root() / "b/meeting.json"), b);
    EXPECT_EQ(readText(root() / "a/meeting.json"), a);
    EXPECT_TRUE(log_.contains("Skipping unreadable " + (root() / "a/meeting.json").string() + ": ", "Store"));
}

// Dates count nanoseconds in 64 bits: 1013 once came back as 2182, and a recovered end near 2262 overflowed.
TEST_F(MeetingStoreTest, ImpossibleDatesAreUnreadableEntries) {
    // Signed 64-bit nanoseconds around 1970 reach from about 1677 to 2262, so 1013 can't be held.
    plant("early", meetingJSON("early", "recording", "1013-03-14T09:00:00Z"));
    // The start still fits, but the segment's 1e9 s are nearly 32 years and would push the
    // recovered end to about 2293.
    plant("late", meetingJSON("late", "recording", "2261-12-31T23:00:00Z"), segmentLine(0, 1e9));
    // A finished meeting needs no recovery, yet an end out of range still makes its entry
    // unreadable.
    plant("late-end", meetingJSON("late-end", "ready", "2026-03-14T09:00:00Z", R"(,"endedAt":"9999-01-01T00:00:00Z")"));
    MeetingStore store(root());
    store.load();
    EXPECT_TRUE(ids(store).empty());
    EXPECT_EQ(log_.count("Skipping unreadable"), 3u);
    EXPECT_EQ(readText(root() / "early/meeting.json"), meetingJSON("early", "recording", "1013-03-14T09:00:00Z"));
}

TEST_F(MeetingStoreTest, CraftedIdsNeverReachOutsideTheRoot) {
    const std::string outside = readText(folder_ / "Quorvel/meeting.json");  // "<missing>"
    // These would name the root's parent, the root itself (both "." and ""), a sibling of the
    // root, an absolute path, which replaces the root when paths are joined, and a folder nested
    // inside another.
    const char* crafted[] = {"..", ".", "", "../escape", "/tmp/escape", "a/b"};
    int n = 0;
    for (const char* id : crafted) {
        // The folder names are ordinary; just the id inside each file is crafted. Status recording
        // and a segment give load a reason to write.
        plant("crafted" + std::to_string(n++), meetingJSON(id, "recording", "2026-03-14T09:00:00Z"), segmentLine(0, 5));
    }
    // Shows that load carries on past the refused entries and still accepts a proper one.
    plant("fine", meetingJSON("fine", "recording", "2026-03-14T09:00:00Z"));
    auto trash = std::make_shared<FakeTrash>(folder_ / "bin");
    MeetingStore store(root(), trash);
    store.load();

    EXPECT_EQ(ids(store), std::vector<std::string>{"fine"});
    EXPECT_EQ(log_.count("Skipping unreadable"), std::size(crafted));
    EXPECT_EQ(readText(folder_ / "Quorvel/meeting.json"), outside);  // recovery wrote nothing above the root
    EXPECT_FALSE(fs::exists(root() / "meeting.json"));
    EXPECT_FALSE(fs::exists("/tmp/escape"));

    for (const char* id : crafted) {
        // Trash reports a bad id by throwing, while deleteMeeting and save return normally. A
        // delete that took "" or "." as a path would remove the whole root, which is why the fine
        // meeting is checked afterwards.
        EXPECT_THROW(store.trash(id), std::system_error) << id;
        store.deleteMeeting(id);
        Meeting forged{id, at("2026-03-14T09:00:00Z"), std::nullopt, "en-US", Meeting::Status::ready, {}, std::nullopt};
        store.save(forged);
    }
    EXPECT_TRUE(trash->trashed.empty());
    EXPECT_TRUE(fs::exists(root() / "fine/meeting.json"));
    EXPECT_FALSE(fs::exists(root() / "meeting.json"));
    EXPECT_FALSE(fs::exists(folder_ / "Quorvel/meeting.json"));
}

TEST_F(MeetingStoreTest, SaveWritesListedAndUnlistedMeetings) {
    MeetingStore store(root());
    Meeting listed = store.create("en-US", at("2026-03-14T13:05:09Z"));
    // Made beforehand because save doesn't bring back a meeting's folder that isn't there.
    fs::create_directories(root() / "elsewhere");
    Meeting unlisted{"elsewhere", at("2026-03-14T13:00:00Z"), std::nullopt, "en-US", Meeting::Status::ready, {},
                     std::nullopt};

    int changes = 0;
    // The count is still 0 after the first save, so observing doesn't itself call back with the
    // current list.
    Subscription watching = store.meetings.observe([&](const std::vector<Meeting>&) { ++changes; });
    // Saving a meeting that isn't listed writes its file but neither adds it to the list nor
    // notifies observers.
    store.save(unlisted);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(ids(store), std::vector<std::string>{listed.id});
    EXPECT_EQ(decodeJSON(readText(root() / "elsewhere/meeting.json")).get<Meeting>(), unlisted);

    listed.status = Meeting::Status::processing;
    listed.processingNotes = {"note"};
    store.save(listed);
    // One save of a listed meeting gives exactly one notification.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(store.meeting(listed.id)->processingNotes, std::vector<std::string>{"note"});
    EXPECT_EQ(decodeJSON(readText(root() / listed.id / "meeting.json")).get<Meeting>().status,
              Meeting::Status::processing);
}

TEST_F(MeetingStoreTest, AFailedSaveKeepsTheOldFileAndStillUpdatesTheList) {
    MeetingStore store(root());
    Meeting meeting = store.create("en-US", at("2026-03-14T13:05:09Z"));
    const std::string before = readText(root() / meeting.id / "meeting.json");

    Meeting broken = meeting;
    // C3 opens a two-byte character and needs a second byte from 80 to BF; 28 is a plain bracket.
    broken.briefing = std::string("bad \xC3\x28 text");  // not UTF-8: the encoder refuses it
    store.save(broken);
    EXPECT_EQ(readText(root() / meeting.id / "meeting.json"), before);
    // The list takes the new value although the file kept the old one, so the two differ until a
    // later save succeeds.
    EXPECT_EQ(store.meeting(meeting.id)->briefing, broken.briefing);
    EXPECT_TRUE(log_.contains("Couldn't save meeting " + meeting.id + ": ", "Store"));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root() / meeting.id)) ++files;
    EXPECT_EQ(files, 1u);  // no temporary file left behind

    // A folder renamed by hand: its id no longer names it, so it is an unreadable entry, and a save of
    // the old id cannot bring the old folder back.
    fs::rename(root() / meeting.id, root() / "renamed");
    // The failed save above logged the same "Couldn't save meeting" text; without clearing, the
    // later check would pass on that old entry.
    log_.clear();
    MeetingStore reloaded(root());
    reloaded.load();
    EXPECT_FALSE(reloaded.meeting(meeting.id));
    EXPECT_TRUE(log_.contains("Skipping unreadable " + (root() / "renamed/meeting.json").string(), "Store"));
    reloaded.save(meeting);
    EXPECT_TRUE(log_.contains("Couldn't save meeting " + meeting.id, "Store"));
    EXPECT_FALSE(fs::exists(root() / meeting.id));
}

TEST_F(MeetingStoreTest, DeleteAndTrash) {
    auto trash = std::make_shared<FakeTrash>(folder_ / "bin");
    MeetingStore store(root(), trash);
    Meeting a = store.create("en-US", at("2026-03-14T13:05:09Z"));
    Meeting b = store.create("en-US", at("2026-03-14T13:06:09Z"));
    Meeting c = store.create("en-US", at("2026-03-14T13:07:09Z"));

    // Deletes for good without using the trash: the list of trashed paths further down holds b
    // alone.
    store.deleteMeeting(a.id);
    EXPECT_FALSE(fs::exists(root() / a.id));
    store.deleteMeeting("never-existed");  // harmless

    // When the move to the trash fails, both the folder and the list entry must stay, so the entry
    // may go only after the move has worked.
    trash->fail = true;
    EXPECT_THROW(store.trash(b.id), std::system_error);
    EXPECT_TRUE(store.meeting(b.id));
    EXPECT_TRUE(fs::exists(root() / b.id));

    trash->fail = false;
    store.trash(b.id);
    EXPECT_EQ(trash->trashed, std::vector<fs::path>{root() / b.id});
    EXPECT_TRUE(fs::exists(folder_ / "bin" / b.id / "meeting.json"));
    EXPECT_EQ(ids(store), std::vector<std::string>{c.id});

    // With no trash set and none passed in, trash() must throw and leave the folder alone, not
    // fall back to deleting it.
    setTrash(nullptr);
    MeetingStore withoutTrash(root());
    EXPECT_THROW(withoutTrash.trash(c.id), std::runtime_error);
    EXPECT_TRUE(fs::exists(root() / c.id));
}

TEST_F(MeetingStoreTest, FileURLs) {
    MeetingStore store(root());
    // These five build paths from the id alone; no folder m exists yet.
    EXPECT_EQ(store.segmentsURL("m"), root() / "m/segments.jsonl");
    EXPECT_EQ(store.turnsURL("m"), root() / "m/turns.json");
    EXPECT_EQ(store.summaryURL("m"), root() / "m/summary.md");
    EXPECT_EQ(store.transcriptURL("m"), root() / "m/transcript.md");
    EXPECT_EQ(store.compressedAudioURL("m", AudioSource::system), root() / "m/system.m4a");
    EXPECT_EQ(MeetingStore::defaultRoot().filename(), "Meetings");
    EXPECT_EQ(MeetingStore::defaultRoot().parent_path().filename(), "Quorvel");

    // audioURL looks at the disk and gives no value without a file. When both kinds exist, the
    // .caf is preferred over the .m4a, and one source's files don't count for the other.
    EXPECT_FALSE(store.audioURL("m", AudioSource::system));
    writeText(root() / "m/system.m4a", "aac");
    EXPECT_EQ(store.audioURL("m", AudioSource::system), root() / "m/system.m4a");
    writeText(root() / "m/system.caf", "pcm");
    EXPECT_EQ(store.audioURL("m", AudioSource::system), root() / "m/system.caf");
    EXPECT_FALSE(store.audioURL("m", AudioSource::microphone));
}

}  // namespace
}  // namespace quorvel
