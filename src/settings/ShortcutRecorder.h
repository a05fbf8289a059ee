#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "core/Observable.h"
#include "core/OwnerThread.h"
#include "core/Shortcut.h"

class QPushButton;
class QToolButton;

namespace quorvel {

class GlobalShortcuts;

// Records the combination of one global-shortcut slot. Clicking the button listens for the next key
// combination; every global grab is given back meanwhile, so the keys reach the recorder instead of
// the shortcuts they already belong to. Escape or leaving the field cancels; the clear button empties
// the slot. A combination needs Ctrl, Alt or Super unless its key is a function key, so that no plain
// key is taken from every other application.
class ShortcutRecorder final : public QWidget {
    Q_OBJECT
public:
    // Called after each change the user made to the slot: the new combination, or none when cleared.
    using ChangeCallback = std::function<void(const std::optional<Shortcut>&)>;

    ShortcutRecorder(GlobalShortcuts& shortcuts, std::string slot, ChangeCallback onChange = {},
                     QWidget* parent = nullptr);
    ~ShortcutRecorder() override;

    bool isRecording() const { return recording_; }
    void startRecording();
    void cancelRecording();
    // The text the button shows.
    QString shownText() const;
    QToolButton* clearButton() const { return clear_; }

    // The combination a key press gives, none for a modifier alone or a plain key.
    static std::optional<Shortcut> combinationOf(int qtKey, Qt::KeyboardModifiers modifiers);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void store(const std::optional<Shortcut>& combination);
    void refresh();

    GlobalShortcuts& shortcuts_;
    std::string slot_;
    ChangeCallback onChange_;
    QPushButton* button_;
    QToolButton* clear_;
    bool recording_ = false;
    Subscription suspension_;
    Subscription watch_;
    // Shortcut changes are settings writes, observed on the writer's thread.
    OwnerThreadGuard guard_;
};

}  // namespace quorvel
