#pragma once

#include <optional>
#include <string>

#include "app/AppPorts.h"
#include "core/Json.h"

namespace quorvel {

// What the status menu and the status icon show, computed from the application's state alone.
struct StatusInputs {
    RecorderStatus recorder;
    std::optional<Date> startedAt;
    Date now;
    bool updateAvailable = false;
    bool launchAtLogin = false;
    bool hasLastDictation = false;
};

struct MenuModel {
    std::string statusLine;
    std::string recordTitle;
    bool recordEnabled = true;
    bool updateEntriesVisible = false;
    bool launchAtLoginChecked = false;
    bool copyDictationEnabled = false;
    bool operator==(const MenuModel&) const = default;
};

enum class StatusIconKind { waveform, waveformWithBadge, recording };

struct IconModel {
    StatusIconKind kind = StatusIconKind::waveform;
    std::string title;  // shown next to the icon where the tray can show text
    std::string accessibleDescription;
    std::string toolTip;  // carries the clock on trays that show no text
    bool operator==(const IconModel&) const = default;
};

namespace StatusPresenter {

// formatElapsed of the seconds since `startedAt`; none without a start time.
std::optional<std::string> elapsedText(std::optional<Date> startedAt, Date now);
MenuModel menu(const StatusInputs& in);
IconModel icon(const StatusInputs& in);

}  // namespace StatusPresenter

}  // namespace quorvel
