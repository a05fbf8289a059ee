#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QListView>
#include <QTest>
#include <QUrl>

#include "app/MeetingsFixture.h"
#include "app/meetings/MeetingListModel.h"
#include "app/meetings/MeetingPage.h"
#include "app/meetings/MeetingsWindow.h"
#include "app/meetings/TranscriptView.h"
#include "platform/linux/filemanager/FileManagerRevealer.h"
#include "fakes/app/FakeFileManager.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;
using Status = Meeting::Status;

namespace {

bool waitFor(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) QTest::qWait(10);
    return done();
}

std::filesystem::path artefacts() {
    const char* build = std::getenv("QUORVEL_BUILD_DIR");
    std::filesystem::path dir = std::filesystem::path(build ? build : ".") / "artefacts" / "meetings-window";
    std::filesystem::create_directories(dir);
    return dir;
}

QImage shoot(QWidget& window, const std::string& name) {
    QTest::qWait(200);  // the level meters' 0.1 s animation
    QImage image = window.grab().toImage();
    image.save(QString::fromStdString((artefacts() / (name + ".png")).string()));
    return image;
}

}  // namespace

TEST(FileManagerRevealer, AsksTheFileManagerOverTheBusToShowTheFolder) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    FakeFileManager fileManager;
    ASSERT_TRUE(bus.registerObject("/org/freedesktop/FileManager1", &fileManager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService("org.freedesktop.FileManager1"));
    QStringList opened;
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("file", &catcher, "open");

    FileManagerRevealer revealer;
    revealer.reveal("/tmp/Meetings/2026-03-14T14-05-09 #1");
    ASSERT_TRUE(waitFor([&] { return !fileManager.calls.isEmpty(); }));
    EXPECT_EQ(fileManager.calls.first().first, QStringList{"file:///tmp/Meetings/2026-03-14T14-05-09%20%231"});
    EXPECT_EQ(fileManager.calls.first().second, "");
    QTest::qWait(100);
    EXPECT_TRUE(catcher.urls.isEmpty()) << "no fallback when the file manager answered";

    // No file manager on the bus: the parent folder is opened instead.
    bus.unregisterService("org.freedesktop.FileManager1");
    bus.unregisterObject("/org/freedesktop/FileManager1");
    revealer.reveal("/tmp/Meetings/2026-03-14T14-05-09");
    ASSERT_TRUE(waitFor([&] { return !catcher.urls.isEmpty(); }, 15000));
    EXPECT_EQ(catcher.urls.first(), QUrl::fromLocalFile("/tmp/Meetings"));
    QDesktopServices::unsetUrlHandler("file");
}

namespace {

TranscriptTurn makeTurn(std::string speaker, AudioSource source, double start, std::string text) {
    TranscriptTurn t;
    t.speaker = std::move(speaker);
    t.source = source;
    t.start = start;
    t.end = start + 4;
    t.text = text;
    t.cleanedText = text + ".";
    return t;
}

}  // namespace

// The window as a user meets it, on the test display: one meeting recording, one being processed, one cut
// off, one ready with notes and turns. Screenshots of every page are kept; the checks look only at what is
// stable (which page is shown, which rows exist, what the clipboard holds).
TEST(MeetingsWindowOnTheDisplay, ShowsEachKindOfMeeting) {
    MeetingsFixture f;
    Meeting ready = makeMeeting("2026-03-14T09-00-00", Status::ready, -7200, -7200 + 1830);
    Meeting interrupted = makeMeeting("2026-03-14T11-00-00", Status::interrupted, -3600, -3000);
    Meeting processing = makeMeeting("2026-03-14T12-00-00", Status::processing, -1800, -900);
    Meeting live = makeMeeting("2026-03-14T13-05-09", Status::recording, 0);
    for (const auto& m : {live, processing, interrupted, ready}) f.add(m);
    writeText(f.store.summaryURL(ready.id),
              "## Summary\nThe team agreed to ship on **Friday**.\n\n## Action items\n- [ ] Send the release notes\n"
              "- [x] Book the room\n- Ask about `pricing`\n1. first numbered line\n---\n");
    writeText(f.store.turnsURL(ready.id),
              Json(std::vector<TranscriptTurn>{makeTurn("Me", AudioSource::microphone, 3, "Good morning everyone"),
                                               makeTurn("Speaker 1", AudioSource::system, 9, "Morning, shall we start"),
                                               makeTurn("Speaker 2", AudioSource::system, 3725, "One last point")})
                  .dump());
    TranscriptSegment cut;
    cut.source = AudioSource::system;
    cut.start = 12;
    cut.end = 14;
    cut.text = "we were cut off here";
    writeText(f.store.segmentsURL(interrupted.id), Json(cut).dump() + "\n");
    f.processor->progress = std::map<std::string, std::string>{{processing.id, "Identifying speakers…"}};

    MeetingsWindow window(f.services());
    window.resize(1000, 640);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    auto* model = window.listModel();
    ASSERT_EQ(model->rowCount(), 4);
    EXPECT_EQ(model->meetingAt(0).id, live.id);
    EXPECT_EQ(model->statusAt(1).text, "Identifying speakers…");
    EXPECT_EQ(model->statusAt(2).text, "Interrupted");
    EXPECT_EQ(model->statusAt(3).text, "30:30");
    shoot(window, "0-nothing-selected");
    EXPECT_EQ(window.detail(), MeetingsWindow::Detail::placeholder);

    // The recording starts: selected by itself, the live pane with a transcript.
    f.recorder->state = RecorderState::recording();
    f.recorder->startedAt = f.now();
    f.recorder->meetingID = live.id;
    f.recorder->levels = std::map<AudioSource, float>{{AudioSource::microphone, 0.6f}, {AudioSource::system, 0.3f}};
    TranscriptSegment hello;
    hello.source = AudioSource::microphone;
    hello.start = 1;
    hello.text = "Hello, can you hear me?";
    f.recorder->segments = std::vector<TranscriptSegment>{hello};
    f.recorder->shownSegments = std::vector<TranscriptSegment>{hello};
    f.recorder->volatileText = std::map<AudioSource, std::string>{{AudioSource::system, "yes I can"}};
    f.executor.advance(5s);
    f.executor.runUntilIdle();
    EXPECT_EQ(window.detail(), MeetingsWindow::Detail::live);
    EXPECT_EQ(window.selection(), live.id);
    EXPECT_EQ(model->statusAt(0).text, "Recording");
    shoot(window, "1-live");

    // Clicking a row picks its page.
    auto clickRow = [&](int row) {
        QRect rect = window.list()->visualRect(model->index(row));
        QTest::mouseClick(window.list()->viewport(), Qt::LeftButton, {}, rect.center());
    };
    clickRow(1);
    ASSERT_EQ(window.detail(), MeetingsWindow::Detail::page);
    EXPECT_EQ(window.page()->meetingID(), processing.id);
    EXPECT_EQ(window.page()->statusText(), "Identifying speakers…");
    EXPECT_EQ(window.page()->notesShown(), MeetingPage::NotesShown::writing);
    shoot(window, "2-processing");

    clickRow(2);
    EXPECT_EQ(window.page()->meetingID(), interrupted.id);
    window.page()->showPage(MeetingPage::Page::transcript);
    EXPECT_EQ(window.page()->transcriptShown(), MeetingPage::TranscriptShown::segments);
    shoot(window, "3-interrupted-transcript");

    clickRow(3);
    EXPECT_EQ(window.page()->meetingID(), ready.id);
    EXPECT_EQ(window.page()->notesShown(), MeetingPage::NotesShown::notes);
    shoot(window, "4-ready-notes");
    window.page()->showPage(MeetingPage::Page::transcript);
    EXPECT_EQ(window.page()->transcriptShown(), MeetingPage::TranscriptShown::turns);
    shoot(window, "5-ready-transcript");

    // Copy Notes through the real X clipboard.
    window.page()->copyNotesAction()->trigger();
    EXPECT_TRUE(waitFor([] { return QGuiApplication::clipboard()->text().startsWith("## Summary"); }));

    // The recording stops: the live meeting's row turns to the processor's progress.
    f.recorder->state = RecorderState::stopping();
    shoot(window, "6-stopping");
    f.recorder->meetingID = std::nullopt;
    f.processor->enqueue(live.id);
    f.recorder->state = RecorderState::idle();
    EXPECT_EQ(model->statusAt(0).text, "Waiting…");
    EXPECT_EQ(window.selection(), ready.id) << "the user's choice stays";

    for (const char* name : {"0-nothing-selected", "1-live", "2-processing", "3-interrupted-transcript",
                             "4-ready-notes", "5-ready-transcript", "6-stopping"}) {
        QImage image(QString::fromStdString((artefacts() / (std::string(name) + ".png")).string()));
        EXPECT_FALSE(image.isNull()) << name;
        EXPECT_GE(image.width(), 760) << name;
    }
}
