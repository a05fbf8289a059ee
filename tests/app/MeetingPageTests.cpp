#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>

#include "app/MeetingsFixture.h"
#include "app/meetings/MarkdownNotes.h"
#include "app/meetings/MeetingPage.h"
#include "app/meetings/MeetingsWindow.h"
#include "app/meetings/TranscriptView.h"
#include "core/Json.h"
#include "meetings/Turns.h"

using namespace quorvel;
using namespace quorvel::testing;
using Status = Meeting::Status;
using Notes = MeetingPage::NotesShown;
using Speech = MeetingPage::TranscriptShown;

namespace {

TranscriptTurn turn(std::string speaker, AudioSource source, double start, std::string text,
                    std::optional<std::string> cleaned = {}) {
    TranscriptTurn t;
    t.speaker = std::move(speaker);
    t.source = source;
    t.start = start;
    t.end = start + 3;
    t.text = std::move(text);
    t.cleanedText = std::move(cleaned);
    return t;
}

std::string segmentLine(AudioSource source, double start, const std::string& text) {
    TranscriptSegment s;
    s.source = source;
    s.start = start;
    s.end = start + 1;
    s.text = text;
    return Json(s).dump() + "\n";
}

struct PageTest : ::testing::Test, MeetingsFixture {
    MeetingsWindowServices svc = services();
    std::unique_ptr<MeetingPage> page;
    Meeting meeting = makeMeeting("2026-03-14T14-05-09", Status::ready, 0, 3725);

    void SetUp() override { add(meeting); }
    void write(const std::string& name, const std::string& text) { writeText(store.fileURL(meeting.id, name), text); }
    void writeTurns(const std::vector<TranscriptTurn>& turns) { write("turns.json", Json(turns).dump()); }
    void open() {
        page = std::make_unique<MeetingPage>(*store.meeting(meeting.id), svc);
        page->resize(700, 500);
        page->show();
    }
    QString clipboard() { return QGuiApplication::clipboard()->text(); }
};

}  // namespace

TEST_F(PageTest, PagesShownForEachCombinationOfFiles) {
    struct Case {
        const char* name;
        std::optional<std::string> turns, summary, segments;
        std::optional<std::string> progress;
        Notes notes;
        Speech speech;
        const char* subtitleEnd;
    };
    const std::string twoTurns = Json(std::vector<TranscriptTurn>{turn("Me", AudioSource::microphone, 0, "hi"),
                                                                  turn("Speaker 1", AudioSource::system, 4, "hello")})
                                     .dump();
    const std::string oneSegment = segmentLine(AudioSource::microphone, 0, "hi");
    const Case cases[] = {
        {"everything", twoTurns, "# Summary", oneSegment, {}, Notes::notes, Speech::turns, "2 speakers"},
        {"no files at all", {}, {}, {}, {}, Notes::none, Speech::none, "English (United States)"},
        {"segments only", {}, {}, oneSegment, {}, Notes::none, Speech::segments, "English (United States)"},
        {"empty turns hide the segments", "[]", {}, oneSegment, {}, Notes::none, Speech::none, "0 speakers"},
        {"corrupt turns fall back to segments",
         "[{\"speaker\":",
         {},
         oneSegment,
         {},
         Notes::none,
         Speech::segments,
         "English (United States)"},
        {"empty notes are still notes", {}, "", {}, {}, Notes::notes, Speech::none, "English (United States)"},
        {"notes not valid UTF-8 are no notes",
         {},
         "caf\xC3",
         {},
         {},
         Notes::none,
         Speech::none,
         "English (United States)"},
        {"processing without notes",
         {},
         {},
         {},
         "Writing notes…",
         Notes::writing,
         Speech::none,
         "English (United States)"},
        {"processing with notes keeps them",
         {},
         "- item",
         {},
         "Waiting…",
         Notes::notes,
         Speech::none,
         "English (United States)"},
        {"torn last segment line",
         {},
         {},
         oneSegment + "{\"end\":3,\"id\":\"",
         {},
         Notes::none,
         Speech::segments,
         "English (United States)"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(store.turnsURL(meeting.id));
        std::filesystem::remove(store.summaryURL(meeting.id));
        std::filesystem::remove(store.segmentsURL(meeting.id));
        if (c.turns) write("turns.json", *c.turns);
        if (c.summary) write("summary.md", *c.summary);
        if (c.segments) write("segments.jsonl", *c.segments);
        processor->progress = c.progress ? std::map<std::string, std::string>{{meeting.id, *c.progress}}
                                         : std::map<std::string, std::string>{};
        open();
        EXPECT_EQ(page->notesShown(), c.notes) << c.name;
        EXPECT_EQ(page->transcriptShown(), c.speech) << c.name;
        EXPECT_TRUE(page->subtitle().endsWith(c.subtitleEnd)) << c.name << ": " << page->subtitle().toStdString();
        EXPECT_EQ(page->copyNotesAction()->isEnabled(), c.summary && c.notes == Notes::notes) << c.name;
        EXPECT_EQ(page->processAgainAction()->isEnabled(), !c.progress) << c.name;
        EXPECT_EQ(page->moveToTrashAction()->isEnabled(), !c.progress) << c.name;
        EXPECT_EQ(page->statusText().toStdString(), c.progress.value_or("")) << c.name;
    }
}

TEST_F(PageTest, HeaderTitleSubtitleAndNotes) {
    meeting.processingNotes = {"Speaker identification failed: no audio", "Summary failed: offline"};
    store.save(meeting);
    writeTurns({turn("Me", AudioSource::microphone, 0, "a"), turn("Speaker 1", AudioSource::system, 3, "b"),
                turn("Speaker 1", AudioSource::system, 9, "c")});
    open();
    EXPECT_TRUE(page->title().startsWith("Meeting – "));
    EXPECT_EQ(page->subtitle(), "1:02:05 · English (United States) · 2 speakers");
    EXPECT_EQ(page->noteTexts(),
              (std::vector<QString>{"Speaker identification failed: no audio", "Summary failed: offline"}));

    writeTurns({turn("Me", AudioSource::microphone, 0, "a")});
    meeting.endedAt.reset();
    meeting.localeIdentifier = "xx-unknown-tag-that-is-long";
    page->setMeeting(meeting);  // same status and progress: the header follows without a reload
    EXPECT_EQ(page->subtitle(), "xx-unknown-tag-that-is-long · 2 speakers");
    meeting.status = Status::interrupted;
    page->setMeeting(meeting);  // the status changed: the files are read again
    EXPECT_EQ(page->subtitle(), "xx-unknown-tag-that-is-long · 1 speaker");
}

TEST_F(PageTest, ReloadsWhenStatusOrProgressChangesAndKeepsThePage) {
    meeting.status = Status::interrupted;
    store.save(meeting);
    write("segments.jsonl", segmentLine(AudioSource::system, 0, "before"));
    open();
    page->showPage(MeetingPage::Page::transcript);
    EXPECT_EQ(page->statusText().toStdString(),
              "This meeting was cut off before it was processed. The transcript up to that point is saved.");
    int loads = page->loads();

    page->processNowButton()->click();
    EXPECT_EQ(processor->enqueued, (std::vector<std::string>{meeting.id}));
    page->progressChanged();
    EXPECT_EQ(page->statusText(), "Waiting…");
    EXPECT_EQ(page->notesShown(), Notes::writing);
    EXPECT_EQ(page->loads(), loads + 1);

    writeTurns({turn("Them", AudioSource::system, 0, "before", "Before.")});
    processor->progress = std::map<std::string, std::string>{{meeting.id, "Cleaning up the transcript…"}};
    page->progressChanged();
    EXPECT_EQ(page->transcriptShown(), Speech::turns);
    EXPECT_EQ(page->transcriptView()->rowTexts()[1], "Before.") << "the cleaned text is shown";
    page->progressChanged();  // nothing new: no load
    EXPECT_EQ(page->loads(), loads + 2);

    write("summary.md", "## Summary\n- done");
    processor->progress = std::map<std::string, std::string>{};
    meeting.status = Status::ready;
    page->setMeeting(meeting);
    EXPECT_EQ(page->notesShown(), Notes::notes);
    EXPECT_EQ(page->statusText(), "");
    EXPECT_EQ(page->page(), MeetingPage::Page::transcript) << "the chosen page survives reloads";
}

TEST_F(PageTest, NoNotesDescriptionFollowsTheSetting) {
    open();
    EXPECT_EQ(page->noNotesDescription(),
              "Notes weren't written for this meeting. Check the AI provider in Settings, then choose Process Again.");
    settings.setBool("meetingSummaryEnabled", false);
    page->progressChanged();
    EXPECT_EQ(page->noNotesDescription(), "Meeting notes are turned off in Settings.");
}

TEST_F(PageTest, CopyTexts) {
    struct Case {
        const char* name;
        std::optional<std::vector<TranscriptTurn>> turns;
        std::string segments;
        std::string expected;  // empty: the transcript text of the turns
    };
    const Case cases[] = {
        {"segments as Me/Them lines without a final line feed",
         {},
         segmentLine(AudioSource::microphone, 0, "hello") + segmentLine(AudioSource::system, 1, "hi there"),
         "Me: hello\nThem: hi there"},
        {"nothing at all gives the empty text", {}, "", ""},
        {"turns give the transcript text",
         std::vector<TranscriptTurn>{turn("Me", AudioSource::microphone, 0, "x", "X.")},
         segmentLine(AudioSource::microphone, 0, "ignored"), ""},
        {"empty turns too", std::vector<TranscriptTurn>{}, segmentLine(AudioSource::microphone, 0, "ignored"), ""},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(store.turnsURL(meeting.id));
        if (c.turns) writeTurns(*c.turns);
        write("segments.jsonl", c.segments);
        open();
        QGuiApplication::clipboard()->setText("previous");
        page->copyTranscriptAction()->trigger();
        std::string expected = c.turns ? transcriptMarkdown(meeting, *c.turns) : c.expected;
        EXPECT_EQ(clipboard().toStdString(), expected) << c.name;
    }
    write("summary.md", "# Notes\n- **one**");
    open();
    page->copyNotesAction()->trigger();
    EXPECT_EQ(clipboard(), "# Notes\n- **one**");
}

TEST_F(PageTest, RevealsTheMeetingFolder) {
    open();
    EXPECT_EQ(page->revealAction()->text(), "Show in File Manager");
    page->revealAction()->trigger();
    EXPECT_EQ(revealer->revealed, (std::vector<std::filesystem::path>{store.root() / meeting.id}));
}

TEST_F(PageTest, MoveToTrashAsksFirstAndShowsAFailureInRed) {
    open();
    // Cancelled: nothing happens.
    page->moveToTrashAction()->trigger();
    ASSERT_NE(page->confirmation(), nullptr);
    EXPECT_EQ(page->confirmation()->text(), "Move this meeting to the Trash?");
    EXPECT_EQ(page->confirmation()->informativeText(), "The recording, transcript, and notes are moved to the Trash.");
    page->confirmation()->button(QMessageBox::Cancel)->click();
    EXPECT_EQ(page->confirmation(), nullptr);
    EXPECT_TRUE(trash->trashed.empty());
    EXPECT_TRUE(store.meeting(meeting.id).has_value());

    auto confirm = [&] {
        page->moveToTrashAction()->trigger();
        ASSERT_NE(page->confirmation(), nullptr);
        for (QAbstractButton* b : page->confirmation()->buttons()) {
            if (b->text() == "Move to Trash") {
                b->click();
                return;
            }
        }
        FAIL() << "no Move to Trash button";
    };
    trash->fail = true;
    confirm();
    EXPECT_TRUE(page->deleteErrorText().startsWith("Couldn't move to the Trash: "))
        << page->deleteErrorText().toStdString();
    EXPECT_TRUE(page->deleteErrorText().contains("The Trash refused"));
    EXPECT_TRUE(store.meeting(meeting.id).has_value());
    EXPECT_TRUE(std::filesystem::exists(store.root() / meeting.id));

    trash->fail = false;
    confirm();
    EXPECT_FALSE(store.meeting(meeting.id).has_value());
    EXPECT_EQ(trash->trashed.size(), 1u);
}

TEST_F(PageTest, AWindowDropsThePageOfATrashedMeeting) {
    MeetingsWindow window(svc);
    window.show();
    window.select(meeting.id);
    ASSERT_NE(window.page(), nullptr);
    window.page()->moveToTrashAction()->trigger();
    for (QAbstractButton* b : window.page()->confirmation()->buttons())
        if (b->text() == "Move to Trash") b->click();
    EXPECT_EQ(window.detail(), MeetingsWindow::Detail::placeholder);
    EXPECT_EQ(window.selection(), meeting.id);
}

TEST_F(PageTest, BadFilesShowWhatCanBeRead) {
    // A huge notes file and a long segment log with damaged lines.
    std::string notes;
    for (int i = 0; i < 20000; ++i)
        notes += "- point " + std::to_string(i) + (i % 50 ? " in plain words\n" : " with **bold** text\n");
    write("summary.md", notes);
    std::string segments;
    for (int i = 0; i < 500; ++i) {
        segments += segmentLine(i % 2 ? AudioSource::system : AudioSource::microphone, i, "line " + std::to_string(i));
        if (i % 100 == 0) segments += "not json at all\n";
    }
    write("segments.jsonl", segments + "{\"end\":1,");
    write("turns.json", "{\"not\": \"a list\"}");
    open();
    EXPECT_EQ(page->notesShown(), Notes::notes);
    EXPECT_EQ(page->notesView()->blocks().size(), 20000u);
    EXPECT_EQ(page->transcriptShown(), Speech::segments);
    EXPECT_EQ(page->transcriptView()->finalRowCount(), 500u);
}
