#include "settings/X11Keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "core/GlobalShortcuts.h"
#include "platform/linux/x11/X11ShortcutGrabber.h"

namespace quorvel::testing {

namespace {

bool sawBadAccess = false;

int noteError(Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess) sawBadAccess = true;
    return 0;
}

}  // namespace

std::unique_ptr<GlobalShortcuts> makeX11Shortcuts(Executor& events, SettingsStore& settings) {
    auto grabber = X11ShortcutGrabber::open(events);
    if (!grabber) return nullptr;
    return std::make_unique<GlobalShortcuts>(grabber, settings);
}

bool altChordIsFree(const std::string& key) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(key.c_str()));
    XSync(d, False);
    sawBadAccess = false;
    auto previous = XSetErrorHandler(noteError);
    XGrabKey(d, code, Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    const bool free = !sawBadAccess;
    if (free) XUngrabKey(d, code, Mod1Mask, DefaultRootWindow(d));
    XSync(d, False);
    XSetErrorHandler(previous);
    XCloseDisplay(d);
    return free;
}

void tapAltChord(const std::string& key) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    const KeyCode alt = XKeysymToKeycode(d, XK_Alt_L);
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(key.c_str()));
    XTestFakeKeyEvent(d, alt, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, 20);
    XTestFakeKeyEvent(d, code, False, 60);
    XTestFakeKeyEvent(d, alt, False, 20);
    XSync(d, False);
    XCloseDisplay(d);
}

}  // namespace quorvel::testing
