/*
 * Drives a MeetingRecorder through starting, recording, stopping and termination against scripted
 * engines, captures and notifications, and checks what it publishes, stores on disk, logs and
 * hands on. A shared fixture owns the fakes, a manual executor and a temporary meetings folder;
 * nothing queued on that executor runs until a test pumps it, so a test can halt the recorder
 * between two steps. The usual path is to arrange a fake, toggle, run until the transition is
 * done, then compare the recorder's fields with the store and the segment log. Failed starts and
 * termination are tables of cases, each with an arranging function and the expected outcome.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/CaptureError.h"
#include "core/Logger.h"
#include "core/async/Executor.h"
#include "fakes/FakeNotifier.h"
#include "fakes/meetings/FakeAudioWorld.h"
#include "fakes/meetings/FakePowerActivity.h"
#include "meetings/MeetingRecorder.h"
#include "meetings/MeetingStore.h"
#include "meetings/SegmentLog.h"
#include "TempFolder.h"
#include "testing/LogCapture.h"
#include "testing/ManualExecutor.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::EngineSupply;
using testing::FakeAudioWorld;
using testing::ScriptedEngine;
using testing::TempFolder;
using Kind = MeetingRecorder::State::Kind;

// Lists the direct children only. A missing path gives an empty list instead of an exception, and
// so does a path that is a regular file: in the case where a file stands at the store's root, the
// "nothing left behind" check still gets an empty list.
std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return found;
    for (const auto& e : fs::directory_iterator(folder)) found.push_back(e.path());
    return found;
}

// Kept apart from the gtest base classes so that the plain tests and both parameterized suites
// share one setup. It also lets the arranging functions in the case tables take a plain
// RecorderFixture reference.
class RecorderFixture {
public:
    // The recorder is made in the body, once the members exist, because its outlets capture this
    // and append to queued and liveAnswers. It also works on the store, which has to be there
    // first.
    RecorderFixture() {
        recorder = MeetingRecorder::create(store, MeetingRecorder::Outlets{
                                                      [this](const std::string& id) { queued.push_back(id); },
                                                      [this](const TranscriptSegment& s) { handedOn(s); },
                                                  });
    }
    virtual ~RecorderFixture() {
        // A test that left a meeting running ends it so its tasks finish on this executor.
        if (recorder->state->is(Kind::recording)) {
            // The task is held and pumped here because the executor is manual: without runUntil
            // the stop would never progress. This body runs before any member is destroyed, so the
            // callbacks still find their vectors.
            auto stopping = recorder->stop(false);
            executor.runUntil([&] { return stopping.isDone(); });
        }
        executor.runUntilIdle();
    }

    // Takes its snapshot at the moment of the callback, reading the log back from disk, so a
    // segment handed on before it was written shows up as logged == false. It records and does not
    // assert, because some tests expect false: an echo isn't shown, and a segment with invalid
    // bytes isn't logged.
    void handedOn(const TranscriptSegment& segment) {
        // What live answers get must already be in the live list and the log.
        bool shown = false;
        for (const auto& s : recorder->shownSegments.get()) shown = shown || s.id == segment.id;
        bool logged = false;
        // Without a current meeting there is no log to look in, and dereferencing the empty
        // optional would be undefined, so logged stays false.
        if (recorder->meetingID.get())
            for (const auto& s : readSegments(store.segmentsURL(*recorder->meetingID.get())))
                logged = logged || s.id == segment.id;
        liveAnswers.push_back({segment, shown, logged});
    }

    // The transition is fetched right after the toggle, before anything runs, so the wait is for
    // the task this toggle launched. The last runUntilIdle lets follow-up work finish, such as
    // queueing the meeting after the recorder is idle. A failed ASSERT leaves only this helper,
    // not the calling test.
    void toggleAndSettle() {
        recorder->toggle();
        Task<void> transition = recorder->transition();
        ASSERT_TRUE(executor.runUntil([&] { return transition.isDone(); }));
        executor.runUntilIdle();
    }

    void startRecording() {
        toggleAndSettle();
        ASSERT_TRUE(recorder->state->is(Kind::recording));
    }

    // Engines are indexed in the order they started: 0 is the microphone, 1 the call audio, and
    // replacements follow from 2. An index that hasn't started yet makes at() throw, which fails
    // the test.
    std::shared_ptr<ScriptedEngine> engine(std::size_t i) { return world.supply->engines().at(i); }

    // Runs until the background work of a replacement start has come back.
    void settleUntil(const std::function<bool()>& done) {
        ASSERT_TRUE(executor.runUntil(done));
        // The condition can turn true while tasks are still queued, for example when the supply
        // already counts an engine that the recorder has yet to take over. Draining the queue lets
        // the recorder catch up before the test looks at it.
        executor.runUntilIdle();
    }

    // Needs a current meeting. Tests that look at the folder after a stop must copy the id first,
    // since the recorder clears meetingID before it becomes idle.
    std::string meetingFolderName() const { return *recorder->meetingID.get(); }

    struct Handed {
        TranscriptSegment segment;
        bool shown;
        bool logged;
    };

    // Member order matters: members are built downwards and destroyed upwards. The executor and
    // its scope come first so that they outlive the recorder and the fakes, and temp precedes the
    // store, whose root is built from it.
    ManualExecutor executor;
    ScopedMainExecutor scope{executor};
    TempFolder temp;
    MeetingStore store{temp / "Meetings"};
    FakeAudioWorld world;
    ScopedFakeNotifier notifier;
    ScopedFakePowerActivity power;
    LogCapture logs;
    std::vector<std::string> queued;
    std::vector<Handed> liveAnswers;
    std::shared_ptr<MeetingRecorder> recorder;
    Subscription createdWatch;
    // Declared last, so it is released first and the process-wide settings are back before the
    // other members are destroyed. The fixture's destructor body still runs under the changed
    // settings.
    std::shared_ptr<void> undo;  // puts back what an arrangement changed for the whole process
};

class MeetingRecorderTest : public RecorderFixture, public ::testing::Test {};

struct StartFailure {
    const char* name;
    std::function<void(RecorderFixture&)> arrange;
    std::string body;  // empty: the file system's own message
    // Counts engines that really started; one whose start fails isn't included. The test expects
    // exactly this many in the supply and each of them cancelled.
    std::size_t enginesStarted;
};

// Breaks the file `name` inside the meeting's folder the moment the store lists the new meeting.
std::function<void(RecorderFixture&)> breakFileOnCreate(std::string name) {
    // A directory is made where the recorder is about to open a file, so opening it for writing
    // fails even for root. The subscription is kept in the fixture because it has to stay active
    // after this function returns, through the whole start.
    return [name](RecorderFixture& t) {
        t.createdWatch = t.store.meetings.observe([&t, name](const std::vector<Meeting>& list) {
            // The list becomes empty again when the failed start is undone, and front() on an
            // empty vector is undefined, hence the check.
            if (!list.empty()) fs::create_directories(t.store.root() / list.front().id / name);
        });
    };
}

// No regular file of this process can grow (a full disk): the meeting's folder can be made, its
// "meeting.json" can't be written.
void fillTheDisk(RecorderFixture& t) {
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, the write
    // fails with an error the recorder can report. It is set before the limit drops so that no
    // write can hit the limit while the default action is in force.
    auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit none = old;
    // Only the soft limit drops to zero. The hard limit stays as it was, so the process may raise
    // the soft one again afterwards.
    none.rlim_cur = 0;
    setrlimit(RLIMIT_FSIZE, &none);
    // A shared_ptr built from nullptr with a deleter still calls that deleter when its last owner
    // goes, so this acts as a scope guard. The old limit and handler are captured by value because
    // the locals are gone by then.
    t.undo = std::shared_ptr<void>(nullptr, [old, oldSignal](void*) {
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldSignal);
    });
}

class FailedStart : public RecorderFixture, public ::testing::TestWithParam<StartFailure> {};

// A start that fails at any step leaves nothing behind: no folder, no listed meeting, no running part,
// the engines started so far cancelled, the live fields untouched, one log line and one notification.
TEST_P(FailedStart, LeavesNothingBehind) {
    const StartFailure& c = GetParam();
    c.arrange(*this);
    toggleAndSettle();
    // The notification may be posted after the transition has finished, so it is waited for
    // separately before front() is read below.
    ASSERT_TRUE(executor.runUntil([&] { return notifier->posted().size() == 1; }));

    EXPECT_EQ(recorder->state.get(), MeetingRecorder::State::idle());
    EXPECT_TRUE(entries(store.root()).empty()) << "a meeting folder was left behind";
    EXPECT_TRUE(store.meetings->empty());
    EXPECT_FALSE(recorder->hasRunningParts());
    EXPECT_FALSE(recorder->meetingID.get().has_value());
    EXPECT_FALSE(recorder->startedAt.get().has_value());
    EXPECT_TRUE(recorder->warnings->empty());
    // Holds for the microphone capture failure too, so the power activity may begin only after
    // that capture has started.
    EXPECT_EQ(power->begun(), 0);
    EXPECT_FALSE(world.running(AudioSource::microphone));
    EXPECT_FALSE(world.running(AudioSource::system));
    ASSERT_EQ(world.supply->count(), c.enginesStarted);
    for (const auto& e : world.supply->engines()) EXPECT_TRUE(e->cancelled) << "an engine was left running";
    EXPECT_EQ(logs.count("Couldn't start recording:", "Recorder"), 1u);
    const NotificationRequest posted = notifier->posted().front();
    EXPECT_EQ(posted.title, "Recording Didn't Start");
    EXPECT_TRUE(posted.sound);
    if (!c.body.empty()) {
        EXPECT_EQ(posted.body, c.body);
    }
    EXPECT_FALSE(posted.body.empty());
}

// The last number shows how far each start gets: 0 while access, model or the first engine fails,
// 1 when the second engine fails, and 2 for each later step. Both engines are therefore started
// before the meeting's folder and files are made. The names become part of the test names, where
// gtest accepts only letters, digits and underscores, without duplicates.
INSTANTIATE_TEST_SUITE_P(
    EachStep, FailedStart,
    ::testing::Values(
        StartFailure{"MicrophoneAccessRefused", [](RecorderFixture& t) { t.world.denyMicrophone(); },
                     CaptureError::microphoneDenied().message(), 0},
        StartFailure{"SpeechModelMissing", [](RecorderFixture& t) { t.world.recognizer->missing.insert("en-US"); },
                     "The speech model for en-US is missing.", 0},
        StartFailure{"MicrophoneEngineFails", [](RecorderFixture& t) { t.world.supply->queueOutcomes({"no decoder"}); },
                     "no decoder", 0},
        StartFailure{"CallAudioEngineFails",
                     [](RecorderFixture& t) {
                         // Outcomes are used up in start order: the microphone engine starts, then
                         // the call engine fails. That leaves exactly one engine that the failed
                         // start must cancel.
                         t.world.supply->queueOutcomes({"", "decoder out of memory"});
                     },
                     "decoder out of memory", 1},
        StartFailure{"MeetingsFolderCantBeMade",
                     // Tests run as root, for whom permissions don't stop writes: a file stands where the
                     // meetings folder should be.
                     [](RecorderFixture& t) { testing::writeText(t.store.root(), "not a folder"); }, "", 2},
        StartFailure{"MeetingRecordCantBeWritten", fillTheDisk, "", 2},
        StartFailure{"SegmentLogCantOpen", breakFileOnCreate("segments.jsonl"), "", 2},
        StartFailure{"RecordingFileCantBeMade", breakFileOnCreate("system.caf"), "", 2},
        StartFailure{"MicrophoneCaptureFails",
                     [](RecorderFixture& t) {
                         // A microphone that can't be captured fails the whole start, while the
                         // same failure on the system source only gives a warning, as a later test
                         // shows.
                         t.world.captures.at(AudioSource::microphone)->failAlways =
                             std::make_exception_ptr(CaptureError::noInputDevice());
                     },
                     CaptureError::noInputDevice().message(), 2}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

TEST_F(MeetingRecorderTest, AStartRecordsBothSourcesIntoTheMeetingsFolder) {
    // The watch begins while the recorder is idle, yet the expected list starts with the first
    // starting state: observers hear about changes, not the value present when they subscribe.
    std::vector<MeetingRecorder::State> states;
    auto watch = recorder->state.observe([&](const MeetingRecorder::State& s) { states.push_back(s); });
    startRecording();

    EXPECT_EQ(states, (std::vector<MeetingRecorder::State>{
                          MeetingRecorder::State::starting("Checking microphone access\u2026"),
                          MeetingRecorder::State::starting("Preparing speech recognition\u2026"),
                          MeetingRecorder::State::recording()}));
    ASSERT_TRUE(recorder->meetingID.get().has_value());
    const std::string id = meetingFolderName();
    ASSERT_EQ(store.meetings->size(), 1u);
    EXPECT_EQ(store.meetings->front().id, id);
    EXPECT_EQ(store.meetings->front().status, Meeting::Status::recording);
    EXPECT_EQ(recorder->startedAt.get(), store.meetings->front().startedAt);
    EXPECT_TRUE(fs::exists(store.root() / id / "microphone.caf"));
    EXPECT_TRUE(fs::exists(store.root() / id / "system.caf"));
    EXPECT_TRUE(fs::exists(store.segmentsURL(id)));
    EXPECT_TRUE(world.running(AudioSource::microphone));
    EXPECT_TRUE(world.running(AudioSource::system));
    EXPECT_EQ(world.supply->count(), 2u);
    EXPECT_EQ(power->active(), 1);
    EXPECT_EQ(power->reasons(), std::vector<std::string>{"Recording a meeting"});
    EXPECT_TRUE(recorder->warnings->empty());
    EXPECT_TRUE(logs.contains("Recording meeting " + id + " in en-US", "Recorder"));
}

TEST_F(MeetingRecorderTest, TwoQuickTogglesStartOneMeeting) {
    // The second toggle still sees idle and launches a second start, which finds the state no longer idle.
    recorder->toggle();
    recorder->toggle();
    // Waits for the state and not for transition(), which after two toggles may be the second
    // start, the one that returns without recording anything.
    ASSERT_TRUE(executor.runUntil([&] { return recorder->state->is(Kind::recording); }));
    executor.runUntilIdle();
    EXPECT_TRUE(recorder->state->is(Kind::recording));
    EXPECT_EQ(store.meetings->size(), 1u);
    EXPECT_EQ(world.supply->count(), 2u);
    EXPECT_EQ(entries(store.root()).size(), 1u);
}

TEST_F(MeetingRecorderTest, ToggleWhileStartingOrStoppingDoesNothing) {
    // A closed supply holds back engine starts, which parks the recorder in the starting state for
    // as long as the test needs.
    world.supply->setOpen(false);
    recorder->toggle();
    executor.runUntilIdle();
    ASSERT_TRUE(recorder->state->is(Kind::starting));
    // Kept to wait for this very start later. It also gives the check after the next toggle its
    // meaning: had that toggle launched a task of its own that returned at once, transition()
    // would already be done.
    Task<void> starting = recorder->transition();
    recorder->toggle();
    EXPECT_FALSE(recorder->transition().isDone()) << "the running start is still the transition";
    world.supply->setOpen(true);
    ASSERT_TRUE(executor.runUntil([&] { return starting.isDone(); }));
    ASSERT_TRUE(recorder->state->is(Kind::recording));
    recorder->toggle();
    // Steps one task at a time to catch the short stopping state, which runUntilIdle would pass
    // straight through. When no task is left, runOne returns false and the loop ends, so a missing
    // state fails the assertion instead of hanging.
    while (!recorder->state->is(Kind::stopping) && executor.runOne()) {}
    ASSERT_TRUE(recorder->state->is(Kind::stopping));
    recorder->toggle();
    ASSERT_TRUE(executor.runUntil([&] { return recorder->state->is(Kind::idle); }));
    executor.runUntilIdle();
    EXPECT_EQ(store.meetings->size(), 1u);
    // A single entry shows that the toggle during stopping neither stopped the meeting a second
    // time nor started a new one.
    EXPECT_EQ(queued.size(), 1u);
}

TEST_F(MeetingRecorderTest, TwoStartsAtOnceMakeOneMeeting) {
    // Calls start() directly, without toggle's own look at the state, so start() itself has to
    // turn the second caller away. Two engines in total means one per source, not two.
    auto first = recorder->start();
    auto second = recorder->start();
    ASSERT_TRUE(executor.runUntil([&] { return first.isDone() && second.isDone(); }));
    EXPECT_TRUE(recorder->state->is(Kind::recording));
    EXPECT_EQ(store.meetings->size(), 1u);
    EXPECT_EQ(world.supply->count(), 2u);
}

TEST_F(MeetingRecorderTest, MissingCallAudioIsAWarningAndTheMicrophoneStillRecords) {
    world.captures.at(AudioSource::system)->failAlways = std::make_exception_ptr(CaptureError::noOutputDevice());
    startRecording();
    EXPECT_EQ(recorder->warnings.get(), std::vector<std::string>{CaptureError::noOutputDevice().message()});
    EXPECT_TRUE(logs.contains("System audio unavailable:", "Recorder"));
    EXPECT_TRUE(world.running(AudioSource::microphone));
    EXPECT_FALSE(world.running(AudioSource::system));
    // The file for the call audio exists although its capture never ran: the recording files are
    // made before the captures start.
    EXPECT_TRUE(fs::exists(store.root() / meetingFolderName() / "system.caf"));
    // Moves the executor's clock far enough for the level meter to run several times. Even then,
    // no call audio may be reported, since none was delivered.
    executor.advance(std::chrono::seconds(1));
    EXPECT_FALSE(recorder->lastCallAudioAt.get().has_value());
    EXPECT_TRUE(notifier->posted().empty());
}

TEST_F(MeetingRecorderTest, FinalsAreListedShownLoggedThenHandedOnAndLeaveTheVolatileText) {
    startRecording();
    auto mic = engine(0);
    auto call = engine(1);
    call->emit(TranscriptionEvent::makeVolatile("can you hear"));
    executor.runUntilIdle();
    EXPECT_EQ(recorder->volatileText->at(AudioSource::system), "can you hear");

    call->emit(TranscriptionEvent::makeFinal("can you hear me now", 1.0, 2.5));
    executor.runUntilIdle();
    EXPECT_EQ(recorder->volatileText->at(AudioSource::system), "can you hear") << "a final must not clear it";
    // Volatile text changes only through volatile events. The recognizer sends an empty one to
    // clear it, so a final that cleared it as well could wipe words already recognized for the
    // next sentence.
    call->emit(TranscriptionEvent::makeVolatile(""));
    executor.runUntilIdle();
    EXPECT_EQ(recorder->volatileText->at(AudioSource::system), "");

    // The loudspeaker echo of the call is kept in the segments but not shown.
    mic->emit(TranscriptionEvent::makeFinal("can you hear me now", 1.2, 2.6));
    mic->emit(TranscriptionEvent::makeFinal("yes I can hear you", 3.0, 4.0));
    executor.runUntilIdle();

    ASSERT_EQ(recorder->segments->size(), 3u);
    EXPECT_EQ(recorder->segments->at(0).source, AudioSource::system);
    EXPECT_EQ(recorder->segments->at(0).start, 1.0);
    EXPECT_EQ(recorder->segments->at(0).end, 2.5);
    // Three segments but two shown: the microphone's copy has the same text as the call and
    // overlaps it (1.2 to 2.6 against 1.0 to 2.5), so it counts as echo. The reply at 3.0 to 4.0
    // has other words and stays.
    ASSERT_EQ(recorder->shownSegments->size(), 2u);
    EXPECT_EQ(recorder->shownSegments->at(1).text, "yes I can hear you");
    ASSERT_EQ(liveAnswers.size(), 3u);
    for (const auto& handed : liveAnswers) {
        EXPECT_TRUE(handed.logged) << handed.segment.text;
    }
    // Only the first is checked for shown, because the echo is handed on as well, without being in
    // the shown list.
    EXPECT_TRUE(liveAnswers[0].shown);
    EXPECT_EQ(readSegments(store.segmentsURL(meetingFolderName())), recorder->segments.get());
}

TEST_F(MeetingRecorderTest, TheFirstLogFailureIsWarnedOnceAndLaterSegmentsAreStillWritten) {
    startRecording();
    auto mic = engine(0);
    mic->emit(TranscriptionEvent::makeFinal("bad \xff bytes", 0, 1));  // can't be encoded: the write fails
    // The space after the escape matters: a hex escape takes in every hex digit that follows, so a
    // b directly behind it would become part of the number.
    mic->emit(TranscriptionEvent::makeFinal("more \xfe bad", 1, 2));
    mic->emit(TranscriptionEvent::makeFinal("this one is fine", 2, 3));
    executor.runUntilIdle();

    // Two writes fail but only one warning and one log line appear. The third write succeeds, so a
    // failure must not close the log or stop later attempts.
    ASSERT_EQ(recorder->warnings->size(), 1u);
    EXPECT_EQ(recorder->warnings->front().rfind("The transcript can't be saved to disk (", 0), 0u);
    EXPECT_NE(recorder->warnings->front().find("). It is still shown here."), std::string::npos);
    EXPECT_EQ(logs.count("Segment log write failed:", "Recorder"), 1u);
    EXPECT_EQ(recorder->segments->size(), 3u);
    EXPECT_EQ(liveAnswers.size(), 3u) << "live answers get the segment even when the log write failed";
    auto logged = readSegments(store.segmentsURL(meetingFolderName()));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].text, "this one is fine");
}

TEST_F(MeetingRecorderTest, AFailedTranscriberIsReplacedThreeTimesThenTheSourceStopsWithAWarning) {
    startRecording();
    for (int failure = 1; failure <= 3; ++failure) {
        SCOPED_TRACE(failure);
        const std::size_t before = world.supply->count();
        // The newest engine is the call engine at first and then each replacement, so the same
        // source fails every time. The supply grows from 2 to 5 engines over the three rounds.
        world.supply->engines().back()->fail("decoder crashed");
        settleUntil([&] { return world.supply->count() == before + 1; });
        EXPECT_TRUE(recorder->warnings->empty());
    }
    EXPECT_EQ(logs.count("Replacing the system transcriber after: decoder crashed", "Recorder"), 3u);
    const std::size_t before = world.supply->count();
    world.supply->engines().back()->fail("decoder crashed again");
    executor.runUntilIdle();
    // The condition is never true, so this simply keeps the executor going for 50 ms. A
    // replacement started in the background would have time to appear; checking at once could miss
    // it.
    executor.runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(world.supply->count(), before) << "no fourth replacement";
    EXPECT_EQ(recorder->warnings.get(),
              std::vector<std::string>{"Transcription of the call audio stopped: decoder crashed again"});
    EXPECT_TRUE(recorder->state->is(Kind::recording));
}

TEST_F(MeetingRecorderTest, AReplacementGetsTheAudioHeldWhileItStarted) {
    startRecording();
    auto mic = engine(0);
    world.supply->setOpen(false);
    mic->fail("decoder crashed");
    executor.runUntilIdle();
    // Spoken while the new engine starts: the pipeline holds it.
    auto format = AudioFormat{SampleType::float32, 16000, 1, true};
    AudioBuffer buffer(format, 1600);
    // 1600 frames at 16000 per second are 0.1 s of audio, which matches the 0.0 to 0.1 span of the
    // final emitted further down.
    buffer.setFrameLength(1600);
    FakeCaptureBackend::deliver(*world.captures.at(AudioSource::microphone), buffer);
    EXPECT_EQ(mic->fedFrames(), 0) << "a failed engine is not fed again";
    world.supply->setOpen(true);
    settleUntil([&] { return world.supply->count() == 3; });
    auto replacement = engine(2);
    EXPECT_GE(replacement->fedFrames(), 1600);
    ASSERT_FALSE(replacement->positions().empty());
    EXPECT_EQ(replacement->positions().front(), 0) << "replayed at the position it was captured at";
    // The failed engine is just let go, neither cancelled nor finished, as it has already ended by
    // itself.
    EXPECT_FALSE(mic->cancelled);
    EXPECT_FALSE(mic->finished);

    replacement->emit(TranscriptionEvent::makeFinal("back again", 0.0, 0.1));
    executor.runUntilIdle();
    ASSERT_EQ(recorder->segments->size(), 1u);
    EXPECT_EQ(recorder->segments->front().source, AudioSource::microphone);
}

TEST_F(MeetingRecorderTest, AReplacementThatFailsToStartEndsRecognitionOfThatSource) {
    startRecording();
    // Queued after the recording has begun, so the outcome goes to the replacement and not to one
    // of the first two engines. A replacement that can't start isn't tried again; its own message,
    // not the original failure, ends up in the warning.
    world.supply->queueOutcomes({"no memory for a decoder"});
    engine(0)->fail("decoder crashed");
    settleUntil([&] { return !recorder->warnings->empty(); });
    EXPECT_EQ(recorder->warnings.get(),
              std::vector<std::string>{"Transcription of the microphone stopped: no memory for a decoder"});
}

TEST_F(MeetingRecorderTest, AReplacementThatStartsAfterTheStopIsCancelled) {
    startRecording();
    world.supply->setOpen(false);
    engine(1)->fail("decoder crashed");
    executor.runUntilIdle();
    auto stopping = recorder->stop(true);
    // The stop has to finish while the replacement is still held back by the closed supply.
    // Waiting for that engine would block the stop for as long as the start takes.
    ASSERT_TRUE(executor.runUntil([&] { return stopping.isDone(); }));
    world.supply->setOpen(true);
    settleUntil([&] { return world.supply->count() == 3; });
    // The supply counts the engine before the recorder has had a chance to cancel it, so this
    // waits a little longer. The result is ignored because the next line reports a failure.
    executor.runUntil([&] { return engine(2)->cancelled.load(); });
    EXPECT_TRUE(engine(2)->cancelled);
    EXPECT_EQ(engine(2)->fedFrames(), 0);
    EXPECT_TRUE(recorder->warnings->empty());
    EXPECT_FALSE(recorder->hasRunningParts());
}

TEST_F(MeetingRecorderTest, AFailureOutsideRecordingChangesNothing) {
    // Calls the event handler directly while idle, as a late event from an engine would. Without a
    // recording there is nothing to replace, so no engine starts and no warning appears.
    recorder->handle(TranscriptionEvent::makeFailed("late"), AudioSource::microphone);
    executor.runUntilIdle();
    EXPECT_EQ(world.supply->count(), 0u);
    EXPECT_TRUE(recorder->warnings->empty());
    EXPECT_FALSE(logs.contains("Replacing"));
}

TEST_F(MeetingRecorderTest, StopTearsDownInOrderSoTheLastWordsReachTheLog) {
    startRecording();
    const std::string id = meetingFolderName();
    auto mic = engine(0);
    auto call = engine(1);
    std::vector<std::string> trace;
    bool capturesStoppedBeforeFinish = true;
    // Set on the microphone engine only, so "finish" appears once in the trace. Captures must have
    // stopped by then, or audio could still arrive after the engine was told to finish.
    mic->onFinish = [&] {
        trace.push_back("finish");
        capturesStoppedBeforeFinish = !world.running(AudioSource::microphone) && !world.running(AudioSource::system);
    };
    // Emitted when the engine is told to finish. They reach the log only if the recorder keeps
    // taking events until the engines are done and closes the log after that.
    mic->lastWords = {TranscriptionEvent::makeFinal("and that is all", 5.0, 6.0), TranscriptionEvent::makeVolatile("")};
    call->lastWords = {TranscriptionEvent::makeFinal("thanks everyone", 6.5, 7.0)};
    bool savedBeforeIdle = false;
    bool clearedBeforeIdle = false;
    // Each flag starts with the value that fails its check, so the test can't pass if the idle
    // state is never observed.
    bool queuedBeforeIdle = true;
    auto watch = recorder->state.observe([&](const MeetingRecorder::State& s) {
        trace.push_back(s.is(Kind::idle) ? "idle" : s.is(Kind::stopping) ? "stopping" : "other");
        if (!s.is(Kind::idle)) return;
        auto m = store.meeting(id);
        // At the moment of idle the store must already hold the end time and the processing
        // status, because anyone reacting to idle may read the meeting straight away.
        savedBeforeIdle = m && m->status == Meeting::Status::processing && m->endedAt.has_value();
        clearedBeforeIdle =
            recorder->segments->empty() && !recorder->meetingID.get() && recorder->volatileText->empty();
        queuedBeforeIdle = !queued.empty();
        EXPECT_EQ(power->active(), 0);
    });

    recorder->toggle();
    Task<void> stopping = recorder->transition();
    ASSERT_TRUE(executor.runUntil([&] { return stopping.isDone(); }));

    EXPECT_EQ(trace, (std::vector<std::string>{"stopping", "finish", "idle"}));
    EXPECT_TRUE(capturesStoppedBeforeFinish);
    EXPECT_TRUE(mic->finished);
    EXPECT_TRUE(call->finished);
    EXPECT_FALSE(mic->cancelled);
    EXPECT_TRUE(savedBeforeIdle);
    EXPECT_TRUE(clearedBeforeIdle);
    EXPECT_FALSE(queuedBeforeIdle) << "the meeting is queued after the recorder is idle";
    EXPECT_EQ(queued, std::vector<std::string>{id});
    EXPECT_FALSE(recorder->hasRunningParts());

    std::vector<std::string> logged;
    for (const auto& s : readSegments(store.segmentsURL(id))) logged.push_back(s.text);
    EXPECT_EQ(logged, (std::vector<std::string>{"and that is all", "thanks everyone"}));
    EXPECT_EQ(liveAnswers.size(), 2u);
    for (const auto& handed : liveAnswers) EXPECT_TRUE(handed.logged);
    EXPECT_TRUE(logs.contains("Stopped meeting " + id, "Recorder"));
    // The stored record on disk says the same.
    MeetingStore reread(store.root());
    // A second store on the same root sees only what was written to disk, not the first store's
    // memory.
    reread.load();
    ASSERT_EQ(reread.meetings->size(), 1u);
    EXPECT_EQ(reread.meetings->front().status, Meeting::Status::interrupted)
        << "processing becomes interrupted on load";
}

TEST_F(MeetingRecorderTest, AStopWithTheMeetingGoneStillQueuesIt) {
    startRecording();
    const std::string id = meetingFolderName();
    // Removes the meeting in the middle of the recording, so the stop has no record left to
    // update. It must still reach idle and pass on the id, and must not bring the meeting back
    // into the list.
    store.deleteMeeting(id);
    toggleAndSettle();
    EXPECT_EQ(queued, std::vector<std::string>{id});
    EXPECT_TRUE(store.meetings->empty());
    EXPECT_TRUE(recorder->state->is(Kind::idle));
}

struct TerminationCase {
    const char* name;
    // Brings the recorder into the state and returns what stopForTermination() races against.
    std::function<void(RecorderFixture&)> arrange;
    std::optional<Meeting::Status> status;  // of the one stored meeting; none: no meeting
    bool queued;
};

class StopForTermination : public RecorderFixture, public ::testing::TestWithParam<TerminationCase> {};

TEST_P(StopForTermination, EndsInTheRightState) {
    const TerminationCase& c = GetParam();
    c.arrange(*this);
    auto ending = recorder->stopForTermination();
    ASSERT_TRUE(executor.runUntil([&] { return ending.isDone(); }));
    executor.runUntilIdle();
    EXPECT_TRUE(recorder->state->is(Kind::idle));
    EXPECT_FALSE(recorder->hasRunningParts());
    if (!c.status) {
        EXPECT_TRUE(store.meetings->empty());
    } else {
        ASSERT_EQ(store.meetings->size(), 1u);
        EXPECT_EQ(store.meetings->front().status, *c.status);
        EXPECT_TRUE(store.meetings->front().endedAt.has_value());
    }
    EXPECT_EQ(queued.size(), c.queued ? 1u : 0u);
}

// What happens to the meeting depends on who ends it. A recording or start cut short by
// termination is marked interrupted and isn't queued, while a stop already under way keeps its own
// result: processing, and queued once.
INSTANTIATE_TEST_SUITE_P(EachState, StopForTermination,
                         ::testing::Values(TerminationCase{"Idle", [](RecorderFixture&) {}, std::nullopt, false},
                                           TerminationCase{"Recording", [](RecorderFixture& t) { t.startRecording(); },
                                                           Meeting::Status::interrupted, false},
                                           TerminationCase{"Starting",
                                                           [](RecorderFixture& t) {
                                                               t.world.supply->setOpen(false);
                                                               t.recorder->toggle();
                                                               t.executor.runUntilIdle();
                                                               ASSERT_TRUE(t.recorder->state->is(Kind::starting));
                                                               // Opened again before stopForTermination() is
                                                               // called, so the start can complete while the
                                                               // termination waits for it. The case expects one
                                                               // stored meeting with an end time, not a start
                                                               // undone without trace.
                                                               t.world.supply->setOpen(true);
                                                           },
                                                           Meeting::Status::interrupted, false},
                                           TerminationCase{"Stopping",
                                                           [](RecorderFixture& t) {
                                                               t.startRecording();
                                                               t.recorder->toggle();
                                                               // Stops pumping as soon as stopping is reached, so
                                                               // the termination call meets a stop that is only
                                                               // half done.
                                                               while (!t.recorder->state->is(Kind::stopping) &&
                                                                      t.executor.runOne()) {}
                                                               ASSERT_TRUE(t.recorder->state->is(Kind::stopping));
                                                           },
                                                           Meeting::Status::processing, true}),
                         [](const ::testing::TestParamInfo<TerminationCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(MeetingRecorderTest, BriefingIsStoredOnlyWhileRecordingAndEmptyRemovesIt) {
    // Before a recording there is no meeting to attach it to, so the text stays in the recorder's
    // own field and the store remains untouched.
    recorder->setBriefing("interview with Ada");
    EXPECT_EQ(recorder->briefing.get(), "interview with Ada");
    EXPECT_TRUE(store.meetings->empty());

    startRecording();
    const std::string id = meetingFolderName();
    recorder->setBriefing("quarterly planning");
    EXPECT_EQ(store.meeting(id)->briefing, std::optional<std::string>("quarterly planning"));
    // Compares the raw text of the file, so it also depends on the JSON being written without
    // spaces around the colon.
    EXPECT_NE(testing::readText(store.fileURL(id, "meeting.json")).find("\"briefing\":\"quarterly planning\""),
              std::string::npos);
    recorder->setBriefing("");
    EXPECT_FALSE(store.meeting(id)->briefing.has_value());
    // The key itself must be gone; an empty string or null in its place would still contain the
    // word.
    EXPECT_EQ(testing::readText(store.fileURL(id, "meeting.json")).find("briefing"), std::string::npos);
}

TEST_F(MeetingRecorderTest, TheMeterPublishesLevelsAndNoticesCallAudioAboveATenth) {
    startRecording();
    auto format = AudioFormat{SampleType::float32, 16000, 1, true};
    // Sends 0.1 s of a constant signal, so the amplitude given is both peak and average. That
    // makes the level predictable: 0.00001 is -100 dB relative to full scale, and 0.5 is about -6
    // dB.
    auto deliver = [&](AudioSource source, float amplitude) {
        AudioBuffer buffer(format, 1600);
        buffer.setFrameLength(1600);
        for (std::uint32_t i = 0; i < 1600; ++i) buffer.floatChannelData(0)[i] = amplitude;
        FakeCaptureBackend::deliver(*world.captures.at(source), buffer);
    };
    deliver(AudioSource::system, 0.00001f);  // far below the meter's floor
    // Levels are published on the executor's clock, so nothing appears until time is advanced. The
    // quiet buffer gives exactly 0 and leaves lastCallAudioAt unset, although audio did arrive.
    executor.advance(std::chrono::milliseconds(130));
    ASSERT_EQ(recorder->levels->count(AudioSource::system), 1u);
    EXPECT_EQ(recorder->levels->at(AudioSource::system), 0.0f);
    EXPECT_FALSE(recorder->lastCallAudioAt.get().has_value());
    deliver(AudioSource::system, 0.5f);
    executor.advance(std::chrono::milliseconds(130));
    EXPECT_GT(recorder->levels->at(AudioSource::system), 0.1f);
    EXPECT_TRUE(recorder->lastCallAudioAt.get().has_value());
    // The microphone has a level too, though it was sent nothing: the meter publishes an entry for
    // both sources.
    EXPECT_EQ(recorder->levels->count(AudioSource::microphone), 1u);
}

TEST_F(MeetingRecorderTest, AttachedEnginesAreDrainedWithOrWithoutAPipelineAndARecorder) {
    // No pipeline: the engine is kept and its events handled, but it gets no audio.
    auto first = std::make_shared<ScriptedEngine>();
    recorder->attach(first, AudioSource::system);
    first->emit(TranscriptionEvent::makeVolatile("hello"));
    executor.runUntilIdle();
    EXPECT_EQ(recorder->volatileText->at(AudioSource::system), "hello");
    EXPECT_EQ(first->fedFrames(), 0);

    // A replacement leaves the earlier event task running until its own stream ends.
    auto second = std::make_shared<ScriptedEngine>();
    // Both engines now serve the same source. Events of the first still count afterwards, so words
    // it had already recognized aren't lost when it is replaced.
    recorder->attach(second, AudioSource::system);
    first->emit(TranscriptionEvent::makeVolatile("still the first"));
    executor.runUntilIdle();
    EXPECT_EQ(recorder->volatileText->at(AudioSource::system), "still the first");

    // Once the recorder is gone, events are taken and dropped, and the task ends with the stream.
    std::weak_ptr<MeetingRecorder> weak = recorder;
    recorder.reset();
    // Expiry at this point proves that the running event tasks hold no owning reference. If they
    // did, the recorder would live until both streams ended.
    EXPECT_TRUE(weak.expired());
    second->emit(TranscriptionEvent::makeFinal("nobody listens", 0, 1));
    // One stream is ended by finishing and the other by cancelling, so both event tasks can
    // complete. Otherwise they would still be waiting on the executor when the fixture goes away.
    auto finishing = second->finish();
    auto cancelling = first->cancel();
    executor.runUntilIdle();
    EXPECT_TRUE(second->events().isFinished());
    // The fixture's destructor reads the recorder's state, so the pointer must not stay null.
    // Empty outlets are enough, as nothing more is recorded.
    recorder = MeetingRecorder::create(store, {});
}

}  // namespace
}  // namespace quorvel
