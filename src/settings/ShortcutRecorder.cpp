#include "settings/ShortcutRecorder.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPushButton>
#include <QToolButton>

#include "core/GlobalShortcuts.h"
#include "core/SettingsKeys.h"
#include "core/SettingsStore.h"

namespace quorvel {

namespace {

constexpr const char* kPlaceholder = "Record Shortcut";
constexpr const char* kListening = "Type Shortcut\u2026";

bool isModifierKey(int key) {
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_unknown: return true;
    default: return false;
    }
}

}  // namespace

ShortcutRecorder::ShortcutRecorder(GlobalShortcuts& shortcuts, std::string slot, ChangeCallback onChange,
                                   QWidget* parent)
    : QWidget(parent), shortcuts_(shortcuts), slot_(std::move(slot)), onChange_(std::move(onChange)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    button_ = new QPushButton(this);
    button_->setMinimumWidth(150);
    button_->setCheckable(true);
    button_->installEventFilter(this);
    clear_ = new QToolButton(this);
    clear_->setText("\u2715");
    clear_->setToolTip("Clear Shortcut");
    clear_->setAutoRaise(true);
    // Recorders line up whether or not they hold a shortcut.
    QSizePolicy keepPlace = clear_->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    clear_->setSizePolicy(keepPlace);
    row->addWidget(button_);
    row->addWidget(clear_);
    connect(button_, &QPushButton::clicked, this, [this] {
        if (recording_) {
            cancelRecording();
        } else {
            startRecording();
        }
    });
    connect(clear_, &QToolButton::clicked, this, [this] {
        cancelRecording();
        store(std::nullopt);
    });
    watch_ = shortcuts_.observe(slot_, guard_.whileAlive([this] { refresh(); }));
    refresh();
}

ShortcutRecorder::~ShortcutRecorder() = default;

std::optional<Shortcut> ShortcutRecorder::combinationOf(int qtKey, Qt::KeyboardModifiers modifiers) {
    if (isModifierKey(qtKey)) return std::nullopt;
    modifiers &= (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    const bool functionKey = qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F35;
    if (!functionKey && !(modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) return std::nullopt;
    // Shift turns the key into another symbol ("Shift+1" arrives as "!"): the key cap is what counts.
    const QString text = QKeySequence(QKeyCombination(modifiers, Qt::Key(qtKey))).toString(QKeySequence::PortableText);
    return Shortcut::parse(text.toStdString());
}

void ShortcutRecorder::startRecording() {
    if (recording_) return;
    recording_ = true;
    suspension_ = shortcuts_.suspendAllForRecording();
    button_->setFocus(Qt::OtherFocusReason);
    button_->grabKeyboard();
    refresh();
}

void ShortcutRecorder::cancelRecording() {
    if (!recording_) return;
    recording_ = false;
    button_->releaseKeyboard();
    suspension_ = {};
    refresh();
}

void ShortcutRecorder::store(const std::optional<Shortcut>& combination) {
    shortcuts_.setShortcut(slot_, combination);
    refresh();
    if (onChange_) onChange_(combination);
}

bool ShortcutRecorder::eventFilter(QObject* watched, QEvent* event) {
    if (watched != button_ || !recording_) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            cancelRecording();
            return true;
        }
        if (auto combination = combinationOf(key->key(), key->modifiers())) {
            // The grabs come back first, so the new combination is taken at once.
            cancelRecording();
            store(combination);
        }
        return true;
    }
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride: event->accept(); return true;
    case QEvent::FocusOut: cancelRecording(); break;
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

QString ShortcutRecorder::shownText() const { return button_->text(); }

void ShortcutRecorder::refresh() {
    const std::optional<Shortcut> current = shortcuts_.shortcut(slot_);
    button_->setChecked(recording_);
    if (recording_) {
        button_->setText(kListening);
    } else if (current) {
        button_->setText(QKeySequence(QString::fromStdString(current->toString())).toString(QKeySequence::NativeText));
    } else {
        button_->setText(kPlaceholder);
    }
    // A stored text that names no key stays stored (the user may have written it by hand) until a new
    // combination is recorded or the slot cleared; the recorder says what it holds.
    const auto stored = SettingsStore::shared()->stringValue(SettingsKeys::shortcut(slot_));
    const bool unreadable = !current && stored && !stored->empty();
    button_->setToolTip(unreadable ? QString("The stored shortcut \u201C%1\u201D names no key. Record a new one.")
                                         .arg(QString::fromStdString(*stored))
                                   : QString());
    clear_->setVisible(current.has_value() || unreadable);
}

}  // namespace quorvel
