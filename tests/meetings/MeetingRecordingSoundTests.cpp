// Real recordings: PulseAudio (the test services' null sink "quorvel_call" for the call audio and the
// FIFO source "quorvel_mic" for the microphone), pocketsphinx, the real files, and a loopback
// OpenAI-compatible server for the clean-up and the notes. Run inside tools/test-services.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>

#include "ai/AITestSupport.h"
#include "ai/SecretStore.h"
#include "ai/SettingsManager.h"
#include "ai/TranscriptAI.h"
#include "audio/CaptureBackend.h"
#include "audio/SpeechRecognizer.h"
#include "core/Files.h"
#include "core/Text.h"
#include "fakes/FakeNotifier.h"
#include "meetings/MeetingProcessor.h"
#include "meetings/MeetingRecorder.h"
#include "meetings/MeetingStore.h"
#include "meetings/SegmentLog.h"
#include "platform/linux/pulse/PulseCaptureBackend.h"
#include "platform/linux/speech/PocketSphinxRecognizer.h"
#include "RealTimeLoop.h"
#include "TempFolder.h"

// POSIX leaves the declaration of environ to the program. spawnChild copies this list so the child
// inherits the test services' variables plus one more.
extern char** environ;

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = MeetingRecorder::State::Kind;

// The tests search for "report" and "tomorrow" on this side and "budget" and "month" on the other.
// Neither sentence contains the other's words, so swapped sources would fail. Both texts end up
// between single quotes in a shell command, so they must not contain an apostrophe.
const char* kThemSays = "Please send the report by email tomorrow morning.";
const char* kMeSays = "We need to review the budget before the end of the month.";
const char* kNotes = "# Meeting notes\n\n- The report goes out by email tomorrow.";

// Tests for presence, not content: a variable set to an empty string still counts as running.
bool servicesRunning() { return std::getenv("QUORVEL_TEST_SERVICES") && std::getenv("QUORVEL_TEST_MIC_FIFO"); }

// Synthesises the text with flite and returns the path of the WAV, or an empty path when the
// command fails. The file is named after the voice, so a second call with the same voice and
// folder overwrites the first.
fs::path speak(const fs::path& dir, const char* voice, const char* text) {
    fs::path wav = dir / (std::string(voice) + ".wav");
    std::string command = "flite -voice " + std::string(voice) + " -t '" + text + "' -o " + wav.string();
    if (std::system(command.c_str()) != 0) return {};
    return wav;
}

// Plays a file into the call-audio sink, as another application in the call would.
void playIntoCall(const fs::path& wav) {
    // std::system returns once paplay has ended, so this blocks for the length of the speech. A
    // test whose recorder runs in this process must therefore call it from another thread.
    std::string command = "paplay --device=quorvel_call " + wav.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// Speaks into the virtual microphone at the pace of real speech (16 kHz, 16-bit mono; flite writes
// exactly that after its 44-byte header).
void speakIntoMicrophone(const fs::path& wav) {
    // An unreadable file becomes an empty string; the loop below then writes nothing.
    std::string data = readFile(wav).value_or("");
    // Opening a FIFO for writing blocks until some process has it open for reading, another reason
    // to keep this off the thread that runs the loop.
    int fd = ::open(std::getenv("QUORVEL_TEST_MIC_FIFO"), O_WRONLY);
    ASSERT_GE(fd, 0);
    // 16000 samples/s × 2 bytes × 0.1 s = 3200 bytes, matched by the 100 ms sleep after each
    // write.
    const std::size_t chunk = 3200;  // 0.1 s
    // Starts past the header so that it isn't played as noise. A 7000-byte file holds 6956 bytes
    // of sound and goes out as 3200, 3200 and 556.
    for (std::size_t at = 44; at < data.size(); at += chunk) {
        const std::size_t n = std::min(chunk, data.size() - at);
        ASSERT_EQ(::write(fd, data.data() + at, n), ssize_t(n));
        std::this_thread::sleep_for(100ms);
    }
    ::close(fd);
}

// Length of a sound file in frames, or -1 when libsndfile can't open it. That keeps a damaged file
// apart from a readable one with no sound, which gives 0.
std::int64_t framesIn(const fs::path& file) {
    // Zeroed because libsndfile wants the format field to be 0 when it opens a file for reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) return -1;
    sf_close(f);
    return info.frames;
}

// Lower-cases recognised text so that the searches don't depend on the recogniser's capitals.
std::string words(const std::string& text) { return text::toLower(text); }

// Installs the real layers and a loopback AI server for one test.
class SoundWorld {
public:
    // The setters here change state shared by the whole process, so two of these objects must not
    // overlap. A test that needs another backend or server replaces the setting after constructing
    // this object and before creating what uses it.
    SoundWorld() {
        setCaptureBackendFactory([](AudioSource source) { return std::make_unique<PulseCaptureBackend>(source); });
        setSpeechRecognizer(std::make_shared<PocketSphinxRecognizer>());
        SettingsStore::setShared(settings);
        previousSecrets = setSecretStore(secrets);
        settings->setString(SettingsKeys::aiProvider, "Custom Endpoint");
        // The "/v1" here and the "/v1/chat/completions" route below belong together: a request
        // under another path would miss the handler.
        settings->setString(SettingsKeys::customEndpointBaseURL, ai.baseURL() + "/v1");
        settings->setString(SettingsKeys::customEndpointModel, "m");
        ai.on("POST", "/v1/chat/completions", [](const httplib::Request& request, httplib::Response& response) {
            const auto body = nlohmann::json::parse(request.body);
            // The first message carries the instructions and the second the text. Comparing the
            // first with the real clean-up prompt tells the two kinds of request apart; whatever
            // isn't the clean-up is answered as notes.
            const std::string system = body["messages"][0]["content"];
            const std::string user = body["messages"][1]["content"];
            // The clean-up gets the spoken text back unchanged; the notes get fixed notes.
            const std::string answer = system == TranscriptAI::cleanUpPrompt() ? user : kNotes;
            response.status = 200;
            // The nested braces build {"choices":[{"message":{"content":"..."}}]}, with choices as
            // an array of one object.
            response.set_content(nlohmann::json{{"choices", {{{"message", {{"content", answer}}}}}}}.dump(),
                                 "application/json");
        });
    }
    // Runs before the members are destroyed, so the shared hooks stop pointing at this world's
    // stores while those still exist. Recorders, stores and processors declared after the world in
    // a test are gone by then.
    ~SoundWorld() {
        setSecretStore(previousSecrets);
        SettingsStore::setShared(nullptr);
        setSpeechRecognizer(nullptr);
        setCaptureBackendFactory(nullptr);
    }

    // Members are built in this order and destroyed in reverse. The loop must stay ahead of the
    // executor scope, which is constructed from it, and the initialisers below run before the
    // constructor body that uses settings, secrets and ai.
    testing::RealTimeLoop loop;
    ScopedMainExecutor scope{loop};
    testing::TempFolder temp;
    std::shared_ptr<InMemorySettingsStore> settings = std::make_shared<InMemorySettingsStore>();
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<SecretStore> previousSecrets;
    testing::TestHTTPServer ai;
    ScopedFakeNotifier notifier;
};

// Skipping in SetUp keeps the test body from running, so without the services no recorder or child
// process is started. RecordingChild stands outside this fixture and has its own condition.
class MeetingRecordingSound : public ::testing::Test {
protected:
    void SetUp() override {
        if (!servicesRunning()) GTEST_SKIP() << "needs tools/test-services";
    }
};

// Waits for both signs of rest: no progress entry and no work under way. ASSERT_TRUE returns from
// this helper alone, so after a timeout the calling test is marked failed but carries on.
void processed(testing::RealTimeLoop& loop, MeetingProcessor& processor) {
    ASSERT_TRUE(loop.runUntil([&] { return processor.progress->empty() && !processor.isWorking(); }, 180s));
}

// Takes one meeting through the whole path: both voices are captured at once, logged as segments,
// merged into turns, cleaned up and summarised. The checks then follow the files that each stage
// leaves behind.
TEST_F(MeetingRecordingSound, TwoVoicesAreRecordedStoppedAndProcessedIntoAReadyMeeting) {
    SoundWorld world;
    const fs::path them = speak(world.temp.path(), "kal16", kThemSays);
    const fs::path me = speak(world.temp.path(), "awb", kMeSays);
    ASSERT_FALSE(them.empty()) << "install flite";
    MeetingStore store(world.temp / "Meetings");
    MeetingProcessor processor(store);
    // The recorder hands over the meeting's id through this outlet, which is why the test doesn't
    // enqueue anything itself. The lambda refers to the processor, so the recorder is declared
    // after it and destroyed before it.
    auto recorder = MeetingRecorder::create(
        store, MeetingRecorder::Outlets{[&](const std::string& id) { processor.enqueue(id); }, nullptr});

    recorder->toggle();
    ASSERT_TRUE(world.loop.runUntil([&] { return recorder->state->is(Kind::recording); }, 60s));
    // The message after << is evaluated only on failure, so front() isn't called on an empty list.
    ASSERT_TRUE(recorder->warnings->empty()) << recorder->warnings->front();
    const std::string id = *recorder->meetingID.get();

    // The other side speaks first, then the user answers.
    std::atomic<bool> spoken{false};
    // Playing and speaking both block, while the recorder needs its loop to keep turning on this
    // thread. The atomic flag tells the loop when the voices have finished.
    std::thread voices([&] {
        std::this_thread::sleep_for(500ms);
        playIntoCall(them);
        // The gap keeps the two voices from overlapping, which the check on the order of the first
        // turns relies on.
        std::this_thread::sleep_for(1s);
        speakIntoMicrophone(me);
        spoken = true;
    });
    world.loop.runUntil([&] { return spoken.load(); }, 60s);
    voices.join();
    // Leaves time for the last of the speech to get through the sound server and the recogniser
    // before the recording stops.
    world.loop.runFor(1500ms);
    EXPECT_TRUE(recorder->lastCallAudioAt.get().has_value()) << "the meter heard the call";

    recorder->toggle();
    ASSERT_TRUE(world.loop.runUntil([&] { return recorder->state->is(Kind::idle); }, 60s));
    processed(world.loop, processor);

    const fs::path folder = store.root() / id;
    const auto segments = readSegments(store.segmentsURL(id));
    std::string heardThem, heardMe;
    // Joins the text per source, so it doesn't matter into how many segments the recogniser split
    // a sentence.
    for (const auto& s : segments) (s.source == AudioSource::system ? heardThem : heardMe) += words(s.text) + " ";
    EXPECT_NE(heardThem.find("report"), std::string::npos) << heardThem;
    EXPECT_NE(heardThem.find("tomorrow"), std::string::npos) << heardThem;
    EXPECT_NE(heardMe.find("budget"), std::string::npos) << heardMe;
    EXPECT_NE(heardMe.find("month"), std::string::npos) << heardMe;

    // A missing file is read as an empty list, so it shows up as a failed size check below instead
    // of a parse error.
    const auto turns = decodeJSON(readFile(store.turnsURL(id)).value_or("[]")).get<std::vector<TranscriptTurn>>();
    ASSERT_GE(turns.size(), 2u);
    // turns.size() stands for "not found". With the speakers other, Me, other it starts at 3 for
    // both, and the loop leaves firstThem at 0 and firstMe at 1.
    std::size_t firstMe = turns.size(), firstThem = turns.size();
    for (std::size_t i = 0; i < turns.size(); ++i) {
        if (i > 0) {
            EXPECT_LE(turns[i - 1].start, turns[i].start) << "turns in time order";
        }
        if (turns[i].speaker == "Me" && firstMe == turns.size()) firstMe = i;
        if (turns[i].speaker != "Me" && firstThem == turns.size()) firstThem = i;
    }
    ASSERT_LT(firstMe, turns.size());
    ASSERT_LT(firstThem, turns.size());
    EXPECT_LT(firstThem, firstMe) << "the other side spoke first";
    EXPECT_NE(turns[firstThem].speaker, "Me");

    // Must match to the byte, since the loopback server answers the notes request with this same
    // text.
    EXPECT_EQ(readFile(store.summaryURL(id)).value_or(""), kNotes);
    const std::string transcript = words(readFile(store.transcriptURL(id)).value_or(""));
    EXPECT_NE(transcript.find("budget"), std::string::npos);
    EXPECT_NE(transcript.find("report"), std::string::npos);
    // Processing replaces the .caf recordings with .m4a files. The size check rules out a file
    // that has little more than a container in it.
    for (const char* source : {"microphone", "system"}) {
        EXPECT_FALSE(fs::exists(folder / (std::string(source) + ".caf")));
        ASSERT_TRUE(fs::exists(folder / (std::string(source) + ".m4a")));
        EXPECT_GT(fs::file_size(folder / (std::string(source) + ".m4a")), 2000u) << source;
    }
    auto stored = store.meeting(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, Meeting::Status::ready);
    EXPECT_TRUE(stored->processingNotes.empty()) << stored->processingNotes.front();
    EXPECT_GE(world.ai.requests().size(), 2u) << "clean-up and notes went to the loopback server";
}

// The child half of the kill and disk tests: records into QUORVEL_CHILD_MEETINGS until killed, or
// until a "stop" file appears there; then stops the meeting and writes its warnings to "warnings".
TEST(RecordingChild, Records) {
    // This variable is set by spawnChild, so an ordinary run of the test program skips this test.
    const char* root = std::getenv("QUORVEL_CHILD_MEETINGS");
    if (!root) GTEST_SKIP() << "run by the recording tests";
    // A file-size limit must fail writes, not end the process.
    ::signal(SIGXFSZ, SIG_IGN);
    SoundWorld world;
    MeetingStore store(root);
    // No outlets: the child only records, and processing is left to the parent.
    auto recorder = MeetingRecorder::create(store, {});
    recorder->toggle();
    ASSERT_TRUE(world.loop.runUntil([&] { return recorder->state->is(Kind::recording); }, 60s));
    // Written only once the state is recording, so the parent doesn't play sound too early. The
    // temporary stream is closed at the end of the statement.
    std::ofstream(fs::path(root) / "recording") << "yes";
    world.loop.runUntil([&] { return fs::exists(fs::path(root) / "stop"); }, 120s);
    std::vector<std::string> warnings = recorder->warnings.get();
    // Stopping is asynchronous and needs the loop; leaving before isDone() would end the process
    // with the meeting unfinished.
    auto stopping = recorder->stop(true);
    ASSERT_TRUE(world.loop.runUntil([&] { return stopping.isDone(); }, 60s));
    std::ofstream out(fs::path(root) / "warnings");
    for (const auto& w : warnings) out << w << "\n";
}

// `limit`: the largest file the child may write, in bytes (0: none).
pid_t spawnChild(const fs::path& meetings, std::size_t limit = 0) {
    // This test program by its own path: under prlimit, /proc/self/exe would name prlimit.
    std::vector<std::string> args{fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=RecordingChild.Records"};
    // With a limit of 65536 the command becomes prlimit --fsize=65536, then the test program and
    // its filter. prlimit sets the limit and runs the rest under it. posix_spawnp finds prlimit
    // through PATH, while the test program's own path contains slashes and is used as it is.
    if (limit) args.insert(args.begin(), {"prlimit", "--fsize=" + std::to_string(limit)});
    // These pointers refer to the characters inside args, so args must not change from here on.
    // The same holds for env below, which is why the extra variable is added before its pointers
    // are taken.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("QUORVEL_CHILD_MEETINGS=" + meetings.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

// Looks once more after the loop, so a file that appears right at the deadline still counts. The
// marker is removed when found, so a second wait would need a new one.
bool waitForFile(const fs::path& file, std::chrono::steady_clock::time_point deadline) {
    while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    if (!fs::exists(file)) return false;
    fs::remove(file);
    return true;
}

// Returns the first directory it meets and skips plain files such as the markers. Directory order
// is unspecified, so the answer is definite only while there is a single meeting; with none it is
// an empty path.
fs::path onlyFolder(const fs::path& meetings) {
    for (const auto& e : fs::directory_iterator(meetings))
        if (e.is_directory()) return e.path();
    return {};
}

// The recorder has to live in another process here: SIGKILL gives it no chance to close files or
// save, and this process must survive to load what is left.
TEST_F(MeetingRecordingSound, KilledDuringARecordingTheMeetingIsInterruptedAndProcessesNormally) {
    SoundWorld world;
    const fs::path them = speak(world.temp.path(), "kal16", kThemSays);
    ASSERT_FALSE(them.empty()) << "install flite";
    const fs::path meetings = world.temp / "Meetings";
    fs::create_directories(meetings);
    const pid_t child = spawnChild(meetings);
    ASSERT_GT(child, 0);
    // Generous: on a busy machine the child's engines start and finalise slowly.
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    ASSERT_TRUE(waitForFile(meetings / "recording", deadline));

    // Can block this thread, because the recorder's loop runs in the child.
    playIntoCall(them);
    // Until the child has logged what was said (it finalises after the silence that follows).
    fs::path folder;
    auto logged = [&] {
        for (const auto& e : fs::directory_iterator(meetings))
            if (!readSegments(e.path() / "segments.jsonl").empty()) {
                folder = e.path();
                return true;
            }
        return false;
    };
    while (!logged() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
    // ASSERT_FALSE leaves the test at once, so the child has to be ended first or it would go on
    // recording.
    if (folder.empty()) ::kill(child, SIGKILL);
    ASSERT_FALSE(folder.empty()) << "the child logged no segment";
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Shows that the child was still running when the signal came. Had it already exited by
    // itself, kill and waitpid would succeed just the same.
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto before = readSegments(folder / "segments.jsonl");
    // Read before the store loads the folder, so this is what the killed process left on disk.
    // 32000 frames are two seconds at 16 kHz.
    const std::int64_t callFrames = framesIn(folder / "system.caf");
    EXPECT_GT(callFrames, 16000 * 2) << "the call audio up to the kill is readable";
    // Nobody speaks into the microphone in this test, so 0 frames will do; -1 would mean that the
    // file can't be opened.
    EXPECT_GE(framesIn(folder / "microphone.caf"), 0);

    MeetingStore store(meetings);
    store.load();
    ASSERT_EQ(store.meetings->size(), 1u);
    const Meeting meeting = store.meetings->front();
    EXPECT_EQ(meeting.status, Meeting::Status::interrupted);
    double lastEnd = 0;
    // Takes the largest end, so the order in which the two sources logged their segments doesn't
    // matter.
    for (const auto& s : before) lastEnd = std::max(lastEnd, s.end);
    ASSERT_TRUE(meeting.endedAt.has_value());
    // Both sides are cut to whole seconds before comparing: a last segment that ends at 4.7 s and
    // a meeting 4.7 s long both give 4. The interrupted meeting is thus expected to end where its
    // last logged speech ended.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*meeting.endedAt - meeting.startedAt).count(),
              std::chrono::duration_cast<std::chrono::seconds>(std::chrono::duration<double>(lastEnd)).count());

    MeetingProcessor processor(store);
    processor.enqueue(meeting.id);
    processed(world.loop, processor);
    EXPECT_EQ(store.meeting(meeting.id)->status, Meeting::Status::ready);
    EXPECT_TRUE(store.meeting(meeting.id)->processingNotes.empty());
    const auto turns =
        decodeJSON(readFile(store.turnsURL(meeting.id)).value_or("[]")).get<std::vector<TranscriptTurn>>();
    ASSERT_FALSE(turns.empty());
    std::string said;
    for (const auto& t : turns) said += words(t.text) + " ";
    EXPECT_NE(said.find("report"), std::string::npos) << said;
    EXPECT_TRUE(fs::exists(folder / "system.m4a"));
    EXPECT_FALSE(fs::exists(folder / "system.caf"));
}

TEST_F(MeetingRecordingSound, WithoutACallAudioDeviceTheMicrophoneStillRecordsWithAWarning) {
    SoundWorld world;
    // The call audio goes to a sound server that isn't there.
    setCaptureBackendFactory([](AudioSource source) {
        // Replaces the factory set by SoundWorld, whose destructor clears this one too. It has to
        // happen before the recorder is started.
        return source == AudioSource::system
                   ? std::make_unique<PulseCaptureBackend>(source, std::string("unix:/nonexistent/quorvel-pulse"))
                   : std::make_unique<PulseCaptureBackend>(source);
    });
    const fs::path me = speak(world.temp.path(), "awb", kMeSays);
    MeetingStore store(world.temp / "Meetings");
    auto recorder = MeetingRecorder::create(store, {});
    recorder->toggle();
    // Waits for the start to be over, whatever came of it. A failed start then shows at the next
    // check, without using up the minute.
    ASSERT_TRUE(world.loop.runUntil(
        [&] { return !recorder->state->is(Kind::idle) && !recorder->state->is(Kind::starting); }, 60s));
    ASSERT_TRUE(recorder->state->is(Kind::recording));
    ASSERT_EQ(recorder->warnings->size(), 1u);
    const std::string id = *recorder->meetingID.get();
    std::atomic<bool> spoken{false};
    std::thread voice([&] {
        speakIntoMicrophone(me);
        spoken = true;
    });
    world.loop.runUntil([&] { return spoken.load(); }, 60s);
    voice.join();
    world.loop.runFor(1s);
    auto stopping = recorder->stop(true);
    ASSERT_TRUE(world.loop.runUntil([&] { return stopping.isDone(); }, 60s));
    std::string heard;
    for (const auto& s : readSegments(store.segmentsURL(id))) heard += words(s.text) + " ";
    EXPECT_NE(heard.find("budget"), std::string::npos) << heard;
    EXPECT_GT(framesIn(store.root() / id / "microphone.caf"), 16000);
    // With no outlet nothing picks the meeting up, so it stays in this state and its .caf file is
    // still there to measure.
    EXPECT_EQ(store.meeting(id)->status, Meeting::Status::processing);
}

// The disk fills while recording (the child may write no file larger than 64 KiB, about two seconds of
// audio): the recording goes on, the transcript is still logged, the audio up to the limit stays readable.
TEST_F(MeetingRecordingSound, WhenTheDiskFillsTheRecordingGoesOnAndKeepsWhatItHas) {
    SoundWorld world;
    const fs::path them = speak(world.temp.path(), "kal16", kThemSays);
    ASSERT_FALSE(them.empty()) << "install flite";
    const fs::path meetings = world.temp / "Meetings";
    fs::create_directories(meetings);
    // 65536 bytes at 32000 bytes a second last about 2.05 s. The limit counts for each file
    // separately, so the small segment log can still grow after the audio files have reached it.
    const std::size_t limit = 64 * 1024;
    const pid_t child = spawnChild(meetings, limit);
    ASSERT_GT(child, 0);
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    ASSERT_TRUE(waitForFile(meetings / "recording", deadline));
    std::this_thread::sleep_for(3s);  // past the limit before anyone speaks
    playIntoCall(them);
    const fs::path folder = onlyFolder(meetings);
    ASSERT_FALSE(folder.empty());
    while (readSegments(folder / "segments.jsonl").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    // Ends the child's wait, so it stops the meeting in the regular way and exits by itself.
    std::ofstream(meetings / "stop") << "now";
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit code 0 means that the child's own assertions passed too, including the one that
    // stopping finished in time.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended badly";

    std::string heard;
    for (const auto& s : readSegments(folder / "segments.jsonl")) heard += words(s.text) + " ";
    EXPECT_NE(heard.find("report"), std::string::npos) << "spoken after the disk filled, still logged: " << heard;
    const std::int64_t frames = framesIn(folder / "system.caf");
    // One second of sound, well under the roughly 32000 frames that fit below the limit.
    EXPECT_GT(frames, 16000) << "the audio before the limit is readable";
    EXPECT_LE(fs::file_size(folder / "system.caf"), limit);
    MeetingStore store(meetings);
    store.load();
    ASSERT_EQ(store.meetings->size(), 1u);
    EXPECT_TRUE(store.meetings->front().endedAt.has_value());
}

// Builds a recorded meeting without sound: two segments, one per source, from 0.5 to 2.0 s and
// from 3.0 to 4.0 s. The log is closed before the status is saved, so the processor finds it
// complete.
Meeting storedMeeting(MeetingStore& store) {
    Meeting meeting = store.create("en-US", std::chrono::system_clock::now());
    SegmentLog log(store.segmentsURL(meeting.id));
    log.append({Uuid::random(), AudioSource::system, 0.5, 2.0, "please send the report"});
    log.append({Uuid::random(), AudioSource::microphone, 3.0, 4.0, "yes I will send it"});
    log.close();
    meeting.status = Meeting::Status::processing;
    store.save(meeting);
    return meeting;
}

// The two segments come from different speakers, so they must give two turns. A missing turns file
// counts as 0 and fails.
void expectNothingLost(MeetingStore& store, const std::string& id) {
    EXPECT_EQ(readSegments(store.segmentsURL(id)).size(), 2u);
    EXPECT_EQ(decodeJSON(readFile(store.turnsURL(id)).value_or("[]")).size(), 2u);
}

// A notes server that fails: the problem becomes a note, and everything recorded is kept.
TEST_F(MeetingRecordingSound, ANotesServerThatFailsLeavesANoteAndLosesNothing) {
    SoundWorld world;
    testing::TestHTTPServer failing;
    failing.answer("POST", "/v1/chat/completions", 500, R"({"error":{"message":"The model is overloaded."}})");
    world.settings->setString(SettingsKeys::customEndpointBaseURL, failing.baseURL() + "/v1");
    // With the clean-up off, the notes request is the one left to fail, so exactly one processing
    // note is expected.
    world.settings->setBool("meetingCleanupEnabled", false);
    MeetingStore store(world.temp / "Meetings");
    Meeting meeting = storedMeeting(store);
    MeetingProcessor processor(store);
    processor.enqueue(meeting.id);
    processed(world.loop, processor);
    auto stored = store.meeting(meeting.id);
    ASSERT_EQ(stored->processingNotes.size(), 1u);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the note
    // begins with this prefix.
    EXPECT_EQ(stored->processingNotes[0].rfind("Summary failed: ", 0), 0u) << stored->processingNotes[0];
    EXPECT_EQ(stored->status, Meeting::Status::ready);
    expectNothingLost(store, meeting.id);
    EXPECT_TRUE(fs::exists(store.transcriptURL(meeting.id)));
    // A failed summary leaves no file at all, not an empty one.
    EXPECT_FALSE(fs::exists(store.summaryURL(meeting.id)));
}

// A notes server that hangs holds only the notes step; when it finally answers nonsense, that is a note.
TEST_F(MeetingRecordingSound, ANotesServerThatHangsHoldsOnlyTheNotes) {
    SoundWorld world;
    testing::TestHTTPServer hanging;
    hanging.hang("POST", "/v1/chat/completions");
    world.settings->setString(SettingsKeys::customEndpointBaseURL, hanging.baseURL() + "/v1");
    world.settings->setBool("meetingCleanupEnabled", false);
    MeetingStore store(world.temp / "Meetings");
    Meeting meeting = storedMeeting(store);
    MeetingProcessor processor(store);
    processor.enqueue(meeting.id);
    // Once the request has arrived, the processor has reached the notes step; checking progress
    // earlier could catch a previous step.
    ASSERT_TRUE(world.loop.runUntil([&] { return !hanging.requests().empty(); }, 30s));
    world.loop.runFor(200ms);
    EXPECT_EQ(processor.progress->at(meeting.id), "Writing summary\u2026");
    EXPECT_EQ(store.meeting(meeting.id)->status, Meeting::Status::processing);
    // Passing while the server still holds the request shows that the turns are written before the
    // notes are asked for.
    expectNothingLost(store, meeting.id);
    // Must come before the wait below, which needs the pending request to end.
    hanging.release();
    processed(world.loop, processor);
    auto stored = store.meeting(meeting.id);
    ASSERT_EQ(stored->processingNotes.size(), 1u);
    EXPECT_EQ(stored->processingNotes[0].rfind("Summary failed: ", 0), 0u) << stored->processingNotes[0];
    EXPECT_EQ(stored->status, Meeting::Status::ready);
    expectNothingLost(store, meeting.id);
}

}  // namespace
}  // namespace quorvel
