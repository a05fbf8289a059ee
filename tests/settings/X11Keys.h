#pragma once

// The X side of the Settings window's desktop test, kept apart: X11's headers and Qt's can't meet in
// one file.

#include <memory>
#include <string>

namespace quorvel {
class Executor;
class GlobalShortcuts;
class SettingsStore;
}  // namespace quorvel

namespace quorvel::testing {

// The application's global shortcuts over real key grabs on the test display; null without XInput 2.1.
std::unique_ptr<GlobalShortcuts> makeX11Shortcuts(Executor& events, SettingsStore& settings);

// Whether another client could grab Alt+<key> on the root window now, that is, nobody holds it.
bool altChordIsFree(const std::string& key);

// Alt+<key> pressed and let go on the keyboard, through XTest.
void tapAltChord(const std::string& key);

}  // namespace quorvel::testing
