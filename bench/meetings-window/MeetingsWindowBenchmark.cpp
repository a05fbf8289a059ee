// Times, on the offscreen platform: showing the page of a two-hour meeting (about 2,000 turns, with notes),
// its transcript page, a 2,000-row raw transcript; and appending one live segment to a live pane that
// already holds 2,000 rows. Prints the median and the worst of several runs in milliseconds.
#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/MeetingsFixture.h"
#include "app/meetings/LiveTranscriptPane.h"
#include "app/meetings/MeetingPage.h"
#include "app/meetings/TranscriptView.h"
#include "meetings/EchoFilter.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

std::string sentence(int i) {
    static const char* words[] = {"we",      "should", "look",    "at",      "the",      "numbers",
                                  "for",     "next",   "quarter", "before",  "deciding", "on",
                                  "pricing", "and",    "the",     "release", "date"};
    std::string s;
    for (int w = 0; w < 12 + i % 9; ++w) {
        if (!s.empty()) s += ' ';
        s += words[(i * 7 + w * 3) % 17];
    }
    return s;
}

struct Figures {
    std::vector<double> ms;
    void print(const char* what) {
        std::sort(ms.begin(), ms.end());
        std::printf("%-48s median %8.3f ms   worst %8.3f ms   (%zu runs)\n", what, ms[ms.size() / 2], ms.back(),
                    ms.size());
    }
};

double since(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    MeetingsFixture f;
    auto services = f.services();

    Meeting meeting = makeMeeting("2026-03-14T09-00-00", Meeting::Status::ready, 0, 7200);
    f.add(meeting);
    std::vector<TranscriptTurn> turns;
    std::string segments;
    for (int i = 0; i < 2000; ++i) {
        TranscriptTurn t;
        t.speaker = i % 2 ? "Speaker 1" : "Me";
        t.source = i % 2 ? AudioSource::system : AudioSource::microphone;
        t.start = i * 3.6;
        t.end = t.start + 3;
        t.text = sentence(i);
        t.cleanedText = t.text + ".";
        turns.push_back(t);
        TranscriptSegment s;
        s.source = t.source;
        s.start = t.start;
        s.end = t.end;
        s.text = t.text;
        segments += Json(s).dump() + "\n";
    }
    std::string notes = "## Summary\n";
    for (int i = 0; i < 60; ++i) notes += "- " + sentence(i) + " with **bold** words\n";
    writeText(f.store.turnsURL(meeting.id), Json(turns).dump());
    writeText(f.store.summaryURL(meeting.id), notes);

    auto showPage = [&](const char* what, MeetingPage::Page which) {
        Figures fig;
        for (int run = 0; run < 7; ++run) {
            QElapsedTimer t;
            t.start();
            MeetingPage page(*f.store.meeting(meeting.id), services);
            page.resize(760, 600);
            page.showPage(which);
            page.show();
            QApplication::processEvents();
            fig.ms.push_back(since(t));
        }
        fig.print(what);
    };
    showPage("page of a two-hour meeting, notes shown", MeetingPage::Page::notes);
    showPage("page of a two-hour meeting, transcript shown", MeetingPage::Page::transcript);
    std::filesystem::remove(f.store.turnsURL(meeting.id));
    writeText(f.store.segmentsURL(meeting.id), segments);
    showPage("page with 2,000 raw segments, transcript shown", MeetingPage::Page::transcript);

    // Live: 2,000 rows already shown, then one final result at a time as the recorder publishes it.
    auto& recorder = *f.recorder;
    recorder.startedAt = f.now();
    std::vector<TranscriptSegment> all;
    for (int i = 0; i < 2000; ++i) {
        TranscriptSegment s;
        s.source = i % 2 ? AudioSource::system : AudioSource::microphone;
        s.start = i * 3.6;
        s.end = s.start + 3;
        s.text = sentence(i);
        all.push_back(s);
    }
    recorder.segments = all;
    recorder.shownSegments = all;
    Figures open;
    QElapsedTimer t;
    t.start();
    LiveTranscriptPane pane(recorder, services.now);
    pane.resize(760, 600);
    pane.show();
    QApplication::processEvents();
    open.ms.push_back(since(t));
    open.print("live pane opened on 2,000 rows");

    Figures append;
    for (int i = 0; i < 200; ++i) {
        TranscriptSegment s;
        s.source = i % 2 ? AudioSource::system : AudioSource::microphone;
        s.start = 7200 + i * 3.6;
        s.end = s.start + 3;
        s.text = sentence(i + 5);
        t.restart();
        recorder.segments.mutate([&](auto& list) { list.push_back(s); });
        recorder.shownSegments = filterShownSegments(s, recorder.shownSegments.get(), recorder.segments.get());
        f.executor.runUntilIdle();  // the scroll to the bottom
        QApplication::processEvents();
        append.ms.push_back(since(t));
    }
    append.print("one live segment appended to 2,000 rows");
    std::printf("rows in the live pane: %zu\n", pane.transcript()->finalRowCount());
    return 0;
}
