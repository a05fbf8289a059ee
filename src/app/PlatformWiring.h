#pragma once

#include <memory>
#include <string>

#include "app/AppPorts.h"
#include "core/async/Executor.h"

namespace quorvel {

// What the process found about its desktop before anything else started.
struct DesktopEnvironment {
    bool hasSessionBus = false;
    std::string problem;  // empty when an X display could be opened
};

// Points libdbus and GDBus at the user's bus, or at nothing: without a bus address both would otherwise
// start a bus of their own ("autolaunch") that outlives the application. Then checks for an X display.
// Call before any library touches the bus or the display.
DesktopEnvironment prepareDesktopEnvironment();

// Installs every real Linux implementation once: settings file, keyring, captures, speech recogniser,
// trash, on-device runtime, memory-pressure source, notifications, clipboard, accessibility, synthetic
// keys and the frontmost-application lookup. Needs the QApplication.
void installPlatformImplementations(const DesktopEnvironment& environment);

}  // namespace quorvel

namespace quorvel {

// The global shortcuts over X11 key grabs, their events reported on `events`; null without XInput 2.1.
// (Built here: the X11 headers and Qt's can't meet in one file.)
std::unique_ptr<ShortcutPort> makeGlobalShortcuts(Executor& events);

class GlobalShortcuts;
// The slots behind a port made by makeGlobalShortcuts, for the Settings window's recorders; null otherwise.
GlobalShortcuts* globalShortcutsOf(ShortcutPort* port);

}  // namespace quorvel
