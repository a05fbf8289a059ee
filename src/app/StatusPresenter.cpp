#include "app/StatusPresenter.h"

#include <chrono>

#include "meetings/FormatElapsed.h"

namespace quorvel::StatusPresenter {

std::optional<std::string> elapsedText(std::optional<Date> startedAt, Date now) {
    if (!startedAt) return std::nullopt;
    return formatElapsed(std::chrono::duration<double>(now - *startedAt).count());
}

MenuModel menu(const StatusInputs& in) {
    MenuModel m;
    switch (in.recorder.phase) {
    case RecorderPhase::idle:
        m.statusLine = "Ready";
        m.recordTitle = "Record Meeting";
        m.recordEnabled = true;
        break;
    case RecorderPhase::recording:
        m.statusLine = "Recording · " + elapsedText(in.startedAt, in.now).value_or("");
        m.recordTitle = "Stop Recording";
        m.recordEnabled = true;
        break;
    case RecorderPhase::stopping:
        m.statusLine = "Finishing the recording…";
        m.recordTitle = "Stop Recording";
        m.recordEnabled = false;
        break;
    case RecorderPhase::starting:
        m.statusLine = in.recorder.progress;
        m.recordTitle = "Record Meeting";
        m.recordEnabled = false;
        break;
    }
    m.launchAtLoginChecked = in.launchAtLogin;
    m.updateEntriesVisible = in.updateAvailable;
    m.copyDictationEnabled = in.hasLastDictation;
    return m;
}

IconModel icon(const StatusInputs& in) {
    IconModel icon;
    if (in.recorder.phase == RecorderPhase::recording) {
        auto elapsed = elapsedText(in.startedAt, in.now).value_or("");
        icon.kind = StatusIconKind::recording;
        icon.title = " " + elapsed;
        icon.accessibleDescription = "Recording";
        icon.toolTip = "Quorvel · Recording · " + elapsed;
        return icon;
    }
    if (in.updateAvailable) {
        icon.kind = StatusIconKind::waveformWithBadge;
        icon.accessibleDescription = "Quorvel, update available";
    } else {
        icon.kind = StatusIconKind::waveform;
        icon.accessibleDescription = "Quorvel";
    }
    icon.toolTip = icon.accessibleDescription;
    return icon;
}

}  // namespace quorvel::StatusPresenter
