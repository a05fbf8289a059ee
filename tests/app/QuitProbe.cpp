// A small application for the quit tests: the real quit path (signals through the self-pipe, the delegate's
// answer) over a recorder in the state named on the command line. It prints "ready" once its loop runs and, on
// its way out, how many times the recorder was stopped for termination.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <string>

#include "app/AppDelegate.h"
#include "app/QtExecutor.h"
#include "app/QuitRouter.h"
#include "fakes/app/FakeAppPorts.h"

using namespace quorvel;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QtExecutor executor;
    ScopedMainExecutor scope(executor);
    std::string phase = argc > 1 ? argv[1] : "idle";

    CallJournal journal;
    FakeRecorder recorder(&journal);
    FakeProcessor processor;
    FakeDictation dictation(&journal);
    FakeShortcuts shortcuts;
    if (phase == "recording") recorder.set(RecorderPhase::recording);
    if (phase == "starting") recorder.set(RecorderPhase::starting, "Checking microphone access…");
    if (phase == "stopping") recorder.set(RecorderPhase::stopping);
    // Processing that never ends must not hold up the exit.
    processor.queued = 1;
    // Saving takes a while, as a real stop does (captures, engines, files): counted from the quit request, so
    // a slow start cannot use the time up before the signal comes.
    recorder.holdTermination = phase != "idle";

    AppDelegateDependencies deps;
    deps.recorder = &recorder;
    deps.processor = &processor;
    deps.dictation = &dictation;
    deps.shortcuts = &shortcuts;
    AppDelegate delegate(std::move(deps));
    QuitRouter router([&](std::function<void()> reply) {
        return delegate.applicationShouldTerminate(std::move(reply)) == AppDelegate::TerminateReply::now;
    });
    QObject::connect(&router, &QuitRouter::quitting,
                     [&] { QTimer::singleShot(400, [&] { recorder.holdTermination = false; }); });
    router.installSignalHandlers();
    if (phase == "menu") QTimer::singleShot(0, [&] { router.requestQuit(); });
    // Ready once the loop runs: ThreadSanitizer holds back a signal that comes while the thread is outside a
    // blocking call and, now and then, never delivers it (seen 1 in 75 with "ready" printed before the loop).
    QTimer::singleShot(0, [] {
        std::printf("ready\n");
        std::fflush(stdout);
    });
    int status = app.exec();
    std::printf("stopped-for-termination %d state-idle %d\n", recorder.terminationStops,
                recorder.state().phase == RecorderPhase::idle ? 1 : 0);
    std::fflush(stdout);
    return status;
}
