// Meeting records, their JSON coding through the shared encoder, formatElapsed, and the segment log.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "TempFolder.h"
#include "meetings/FormatElapsed.h"
#include "meetings/Meeting.h"
#include "meetings/SegmentLog.h"
#include "meetings/TranscriptSegment.h"

namespace quorvel {
namespace {

using testing::readText;
using testing::TempFolder;
using testing::writeText;

// Checks that meetings, transcript segments and turns become exact JSON text and come back equal,
// that seconds become clock text, and that segments survive a log holding one JSON object per
// line. Records go out through Json(...) and encodeJSON and return through decodeJSON and get. Bad
// input throws when a single record is decoded, while readSegments drops the bad line and carries
// on. The log tests work on real files in a temporary folder, one of them in a forked child
// process.
Date at(const char* iso) { return *parseISO8601(iso); }

// The parse result is dereferenced unchecked, so pass well-formed UUID text; tests for malformed
// ids go through decodeJSON instead.
Uuid uuid(const char* text) { return *Uuid::parse(text); }

TEST(MeetingCoding, NewMeetingHasOnlyItsRequiredKeysInOrder) {
    Meeting meeting{
        "2026-03-14T14-05-09", at("2026-03-14T13:05:09Z"), std::nullopt, "en-US", Meeting::Status::recording, {},
        std::nullopt};
    // Keys come out in alphabetical order, which makes a whole-string comparison possible. An
    // unset endedAt or briefing leaves no key at all, whereas empty processingNotes are still
    // written as [].
    EXPECT_EQ(encodeJSON(Json(meeting)),
              R"({"id":"2026-03-14T14-05-09","localeIdentifier":"en-US","processingNotes":[],)"
              R"("startedAt":"2026-03-14T13:05:09Z","status":"recording"})");

    meeting.endedAt = at("2026-03-14T14:00:00Z");
    meeting.briefing = "Budget / Q3 – Köln";
    meeting.processingNotes = {"one", "two"};
    meeting.status = Meeting::Status::ready;
    // Once set, the optional keys take their alphabetical places, so briefing moves to the front.
    // The slash is escaped as \/ while the dash and the ö stay as plain UTF-8.
    EXPECT_EQ(encodeJSON(Json(meeting)),
              R"({"briefing":"Budget \/ Q3 – Köln","endedAt":"2026-03-14T14:00:00Z","id":"2026-03-14T14-05-09",)"
              R"("localeIdentifier":"en-US","processingNotes":["one","two"],"startedAt":"2026-03-14T13:05:09Z",)"
              R"("status":"ready"})");
    // The round trip is exact because both dates fall on whole seconds.
    EXPECT_EQ(decodeJSON(encodeJSON(Json(meeting))).get<Meeting>(), meeting);
}

TEST(MeetingCoding, DecodesOptionalsAndRejectsBadFiles) {
    const std::string base = R"("id":"m","localeIdentifier":"de-DE","startedAt":"2026-03-14T13:05:09Z")";
    // An explicit null reads the same as a missing key, and a key the record doesn't know is
    // ignored.
    Meeting withNull = decodeJSON("{" + base +
                                  R"(,"status":"ready","processingNotes":[],"endedAt":null,)"
                                  R"("briefing":null,"unknown":42})")
                           .get<Meeting>();
    EXPECT_FALSE(withNull.endedAt);
    EXPECT_FALSE(withNull.briefing);
    EXPECT_EQ(withNull.status, Meeting::Status::ready);

    for (const char* status : {"recording", "processing", "ready", "interrupted"}) {
        Meeting m = decodeJSON("{" + base + R"(,"processingNotes":[],"status":")" + status + "\"}").get<Meeting>();
        EXPECT_EQ(rawValue(m.status), status);
    }

    // Each text is valid JSON, so the error must come from turning it into a Meeting. The first
    // one shows that processingNotes is required even though it may be empty.
    const std::vector<std::string> bad{
        "{" + base + R"(,"status":"ready"})",                       // no processingNotes
        "{" + base + R"(,"status":"Ready","processingNotes":[]})",  // unknown status
        "{" + base + R"(,"status":"done","processingNotes":[]})",
        "{" + base + R"(,"status":"ready","processingNotes":"none"})",  // wrong type
        "{" + base + R"(,"status":"ready","processingNotes":[1]})",
        R"({"id":"m","localeIdentifier":"de-DE","startedAt":"14.03.2026","status":"ready","processingNotes":[]})",
        R"({"id":7,"localeIdentifier":"de-DE","startedAt":"2026-03-14T13:05:09Z","status":"ready","processingNotes":[]})",
        "{" + base + R"(,"status":"ready","processingNotes":[],"endedAt":"yesterday"})",
        "{" + base + R"(,"status":"ready","processingNotes":[],"briefing":3})",
        "[]",
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(decodeJSON(text).get<Meeting>(), JSONDecodingError);
    }
}

TEST(MeetingCoding, DatesLoseTheirFractionOfASecond) {
    // The 700 ms are cut off, not rounded: 08:15:00.7 is written as 08:15:00, where rounding would
    // give 08:15:01.
    Meeting meeting{"m",
                    at("2026-03-04T08:15:00Z") + std::chrono::milliseconds(700),
                    std::nullopt,
                    "en-US",
                    Meeting::Status::recording,
                    {},
                    std::nullopt};
    Meeting back = decodeJSON(encodeJSON(Json(meeting))).get<Meeting>();
    EXPECT_EQ(back.startedAt, at("2026-03-04T08:15:00Z"));
    // Equality in memory does see the fraction, so a meeting read back from its file can differ
    // from the one that was saved.
    EXPECT_NE(back, meeting);
}

TEST(SegmentCoding, WritesSortedKeysAndRejectsBadLines) {
    TranscriptSegment segment{uuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), AudioSource::system, 1.5, 3.25,
                              "Line one\nsaid \"hi\" / left"};
    // The id was parsed from lower case but is written in upper case. The line feed inside the
    // text becomes the two characters \n, which keeps a segment on one line of the log.
    EXPECT_EQ(encodeJSON(Json(segment)),
              R"({"end":3.25,"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","source":"system","start":1.5,)"
              R"("text":"Line one\nsaid \"hi\" \/ left"})");
    EXPECT_EQ(decodeJSON(encodeJSON(Json(segment))).get<TranscriptSegment>(), segment);

    // JSON has no number for NaN or infinity, so encoding must fail instead of writing a line that
    // can't be read back.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        TranscriptSegment broken = segment;
        broken.end = bad;
        EXPECT_THROW(encodeJSON(Json(broken)), JSONEncodingError);
    }

    const std::string id = R"("id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")";
    // Sources are case-sensitive, a quoted number is not a number, text is required, and an id
    // needs its hyphens even when all 32 hex digits are there.
    for (const std::string& text : std::vector<std::string>{
             "{" + id + R"(,"source":"System","start":1,"end":2,"text":"x"})",
             "{" + id + R"(,"source":"speaker","start":1,"end":2,"text":"x"})",
             "{" + id + R"(,"source":"system","start":"1","end":2,"text":"x"})",
             "{" + id + R"(,"source":"system","start":1,"end":2})",
             R"({"id":"not-a-uuid","source":"system","start":1,"end":2,"text":"x"})",
             R"({"id":"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d","source":"system","start":1,"end":2,"text":"x"})",
         }) {
        SCOPED_TRACE(text);
        EXPECT_THROW(decodeJSON(text).get<TranscriptSegment>(), JSONDecodingError);
    }
}

TEST(TurnCoding, CleanedTextIsWrittenOnlyWhenPresent) {
    TranscriptTurn turn{uuid("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"),
                        "Speaker 2",
                        AudioSource::system,
                        4,
                        9.5,
                        "so um yes",
                        std::nullopt};
    EXPECT_EQ(encodeJSON(Json(turn)),
              R"({"end":9.5,"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","source":"system","speaker":"Speaker 2",)"
              R"("start":4.0,"text":"so um yes"})");
    // An empty cleanedText still counts as present: its key is written, first in alphabetical
    // order, and the round trip keeps "" distinct from no value. rfind with position 0 works as a
    // starts-with test.
    turn.cleanedText = "";
    EXPECT_EQ(encodeJSON(Json(turn)).rfind(R"({"cleanedText":"","end")", 0), 0u);
    EXPECT_EQ(decodeJSON(encodeJSON(Json(turn))).get<TranscriptTurn>(), turn);

    Json withNull = Json(turn);
    withNull["cleanedText"] = nullptr;
    EXPECT_FALSE(withNull.get<TranscriptTurn>().cleanedText);
    Json withoutSpeaker = Json(turn);
    withoutSpeaker.erase("speaker");
    EXPECT_THROW(withoutSpeaker.get<TranscriptTurn>(), JSONDecodingError);
}

TEST(FormatElapsed, ClockTexts) {
    // Fractions are dropped and hours appear without padding once there is a full one: 3725.7 is
    // 3600 + 2 * 60 + 5.7, hence 1:02:05. Hours don't wrap at a day, so 360000 gives 100. Negative
    // values, NaN and minus infinity fall back to 00:00.
    const std::pair<double, const char*> cases[] = {
        {0, "00:00"},      {59.99, "00:59"},        {3599, "59:59"},
        {3600, "1:00:00"}, {3725.7, "1:02:05"},     {360000, "100:00:00"},
        {-5, "00:00"},     {std::nan(""), "00:00"}, {-std::numeric_limits<double>::infinity(), "00:00"},
    };
    for (auto [seconds, text] : cases) EXPECT_EQ(formatElapsed(seconds), text) << seconds;
    // Values too large for an integer must still give some text; which text is left open.
    // Converting such a double straight to an integer would be undefined behaviour.
    EXPECT_FALSE(formatElapsed(std::numeric_limits<double>::infinity()).empty());
    EXPECT_FALSE(formatElapsed(1e300).empty());
}

// The id is random, so two calls with equal arguments give different segments. Keep the returned
// value to compare against what is read back.
TranscriptSegment segment(AudioSource source, double start, double end, std::string text) {
    return {Uuid::random(), source, start, end, std::move(text)};
}

TEST(SegmentLog, AppendsLinesAndContinuesAnExistingLog) {
    TempFolder folder;
    const auto url = folder / "segments.jsonl";
    // The first segment starts at 5 and the second at 1, so a reader that sorted by start time
    // would fail the order check below.
    auto first = segment(AudioSource::system, 5, 6, "later source first");
    auto second = segment(AudioSource::microphone, 1, 2, "said \"this\"\nthen that");
    {
        SegmentLog log(url);
        log.append(first);
        log.close();
    }
    {
        SegmentLog log(url);  // a restarted meeting appends, never truncates
        // No close() here: the line must be in the file once the destructor has run.
        log.append(second);
    }
    std::string bytes = readText(url);
    // The second text holds a line feed of its own; a count of exactly 2 proves it was escaped and
    // didn't split the line.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 2);
    EXPECT_EQ(bytes.back(), '\n');
    EXPECT_EQ(readSegments(url), (std::vector<TranscriptSegment>{first, second}));  // arrival order
}

TEST(SegmentLog, OpeningOrWritingFailuresThrow) {
    TempFolder folder;
    // The log doesn't create a missing parent folder. Below, a directory standing at the file's
    // own path fails the same way.
    EXPECT_THROW(SegmentLog(folder / "missing/segments.jsonl"), std::system_error);
    std::filesystem::create_directory(folder / "segments.jsonl");
    EXPECT_THROW(SegmentLog(folder / "segments.jsonl"), std::system_error);

    SegmentLog log(folder / "other.jsonl");
    auto broken = segment(AudioSource::system, 1, std::numeric_limits<double>::infinity(), "x");
    // A segment that can't be encoded costs nothing but itself: the log stays open and takes the
    // next one. After close(), by contrast, an append throws.
    EXPECT_THROW(log.append(broken), JSONEncodingError);
    log.append(segment(AudioSource::system, 1, 2, "still open"));
    log.close();
    EXPECT_THROW(log.append(segment(AudioSource::system, 1, 2, "closed")), std::system_error);
    EXPECT_EQ(readSegments(folder / "other.jsonl").size(), 1u);
}

// A full disk can take part of a line and then refuse the rest. The half line must not swallow the
// next segment once there is room again. The file-size limit makes the kernel do exactly that.
TEST(SegmentLog, AWriteThatFailsHalfwayCostsOnlyItsOwnSegment) {
    TempFolder folder;
    const auto url = folder / "segments.jsonl";
    auto before = segment(AudioSource::system, 1, 2, "written before the disk filled up");
    auto cut = segment(AudioSource::microphone, 3, 4, "cut off halfway through its line");
    auto after = segment(AudioSource::system, 5, 6, "written once there was room again");
    // The size limit and the signal setting apply to a whole process, so a child takes them on and
    // the test runner keeps its own. The child reports through its exit code: 0 for success, 2 if
    // the cut line was written whole, 3 for any other exception.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
        int code = 0;
        try {
            SegmentLog log(url);
            log.append(before);
            rlimit original{};
            getrlimit(RLIMIT_FSIZE, &original);
            rlimit full = original;
            // Leaves room for 20 more bytes, far less than the line needs, since its UUID alone
            // takes 36. This relies on the first append having reached the file already. Lowering
            // just the soft limit lets the child raise it again afterwards.
            full.rlim_cur = std::filesystem::file_size(url) + 20;
            setrlimit(RLIMIT_FSIZE, &full);
            try {
                log.append(cut);
                code = 2;  // the whole line went through
            } catch (const std::system_error&) {}
            setrlimit(RLIMIT_FSIZE, &original);
            // This append has to cope with the 20 bytes left without a line feed; written straight
            // after them, its line would be unreadable too.
            log.append(after);
        } catch (...) {
            code = 3;
        }
        // _exit skips stack unwinding and exit handlers, so the child neither runs the folder's
        // destructor nor goes on with the remaining tests.
        _exit(code);
    }
    int status = 0;
    // Waiting first means the file is complete when it is read. WEXITSTATUS has a meaning only
    // after WIFEXITED holds.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readSegments(url), (std::vector<TranscriptSegment>{before, after})) << readText(url);
}

TEST(ReadSegments, SkipsDamagedLinesAndKeepsTheRest) {
    TempFolder folder;
    auto a = segment(AudioSource::microphone, 0.5, 1.5, "first");
    auto b = segment(AudioSource::system, 2, 3, "second");
    auto c = segment(AudioSource::system, 4, 5, "last line without a line feed");
    // The empty line between the two segments must be passed over without ending the read.
    std::string good = encodeJSON(Json(a)) + "\n\n" + encodeJSON(Json(b)) + "\n";
    Json badSource = Json(b);
    badSource["source"] = "speaker";
    Json missingKey = Json(b);
    missingKey.erase("end");
    std::string torn = encodeJSON(Json(c));
    // Half of the object has no closing brace, so it isn't valid JSON, unlike the two damaged
    // records above, which parse but don't decode.
    torn.resize(torn.size() / 2);

    const std::pair<std::string, std::vector<TranscriptSegment>> cases[] = {
        {good + torn, {a, b}},                    // a crash mid-write
        {good + encodeJSON(Json(c)), {a, b, c}},  // no final line feed
        {good + encodeJSON(badSource) + "\n" + encodeJSON(missingKey) + "\n" + encodeJSON(Json(c)) + "\n", {a, b, c}},
        {"\n\n", {}},
        {"", {}},
    };
    for (const auto& [bytes, expected] : cases) {
        writeText(folder / "segments.jsonl", bytes);
        EXPECT_EQ(readSegments(folder / "segments.jsonl"), expected) << bytes;
    }
    // A missing file and a path that is a folder both read as no segments, where opening a
    // SegmentLog on such a folder throws.
    EXPECT_TRUE(readSegments(folder / "missing.jsonl").empty());
    EXPECT_TRUE(readSegments(folder.path()).empty());
}

}  // namespace
}  // namespace quorvel
