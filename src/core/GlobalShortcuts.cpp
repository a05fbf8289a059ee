#include "core/GlobalShortcuts.h"

#include <algorithm>

#include "core/Logger.h"
#include "core/Notifications.h"
#include "core/SettingsStore.h"

namespace quorvel {
namespace {

Logger& shortcutLog() {
    static Logger log("Shortcuts");
    return log;
}

std::string quotedList(const std::vector<std::string>& labels) {
    std::string text;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) text += i + 1 == labels.size() ? " and " : ", ";
        text += "\u201C" + labels[i] + "\u201D";
    }
    return text;
}

}  // namespace

GlobalShortcuts::GlobalShortcuts(std::shared_ptr<ShortcutGrabber> grabber, SettingsStore& settings,
                                 std::vector<ShortcutName> slots)
    : grabber_(std::move(grabber)), settings_(settings), slots_(std::move(slots)) {
    for (const auto& name : slots_) state_.push_back(Slot{name});
    std::weak_ptr<bool> alive = alive_;
    grabber_->setListener([this, alive](const Shortcut& combination, bool down) {
        if (alive.lock()) dispatch(combination, down);
    });
    for (const auto& name : slots_) {
        // A write on another thread reaches the grabs on the owner's thread, and never after destruction.
        settingsWatch_.push_back(
            settings_.observe(SettingsKeys::shortcut(name.name), owner_.whileAlive([this] { refresh(); })));
    }
    refresh();
}

GlobalShortcuts::~GlobalShortcuts() {
    *alive_ = false;
    alive_.reset();
    settingsWatch_.clear();
    grabber_->setListener(nullptr);
    for (const auto& [text, result] : held_) {
        if (result == ShortcutGrabber::GrabResult::grabbed) grabber_->ungrab(*Shortcut::parse(text));
    }
}

GlobalShortcuts::Slot* GlobalShortcuts::find(std::string_view slot) {
    for (auto& s : state_) {
        if (s.name.name == slot) return &s;
    }
    return nullptr;
}

const GlobalShortcuts::Slot* GlobalShortcuts::find(std::string_view slot) const {
    return const_cast<GlobalShortcuts*>(this)->find(slot);
}

void GlobalShortcuts::onKeyDown(std::string_view slot, Handler handler) {
    if (Slot* s = find(slot)) s->down.push_back(std::move(handler));
}

void GlobalShortcuts::onKeyUp(std::string_view slot, Handler handler) {
    if (Slot* s = find(slot)) s->up.push_back(std::move(handler));
}

std::optional<Shortcut> GlobalShortcuts::shortcut(std::string_view slot) const {
    const Slot* s = find(slot);
    if (!s) return std::nullopt;
    const auto key = SettingsKeys::shortcut(s->name.name);
    const auto stored = settings_.value(key);
    if (!stored) return s->name.defaultShortcut;
    const auto* text = std::get_if<std::string>(&*stored);
    if (text && text->empty()) return std::nullopt;
    return text ? Shortcut::parse(*text) : std::nullopt;
}

void GlobalShortcuts::setShortcut(std::string_view slot, const std::optional<Shortcut>& shortcut) {
    const Slot* s = find(slot);
    if (!s) return;
    settings_.setString(SettingsKeys::shortcut(s->name.name), shortcut ? shortcut->toString() : std::string());
}

Subscription GlobalShortcuts::observe(std::string_view slot, std::function<void()> fn) {
    const Slot* s = find(slot);
    if (!s) return {};
    return settings_.observe(SettingsKeys::shortcut(s->name.name), std::move(fn));
}

void GlobalShortcuts::suspend(const std::vector<std::string>& slots) {
    for (const auto& name : slots) {
        if (Slot* s = find(name)) ++s->suspended;
    }
    refresh();
}

void GlobalShortcuts::resume(const std::vector<std::string>& slots) {
    for (const auto& name : slots) {
        if (Slot* s = find(name); s && s->suspended > 0) --s->suspended;
    }
    refresh();
}

Subscription GlobalShortcuts::suspendAllForRecording() {
    std::vector<std::string> names;
    for (const auto& s : state_) names.push_back(s.name.name);
    suspend(names);
    std::weak_ptr<bool> alive = alive_;
    return Subscription([this, alive, names] {
        if (alive.lock()) resume(names);
    });
}

bool GlobalShortcuts::isTaken(std::string_view slot) const {
    auto combination = shortcut(slot);
    if (!combination) return false;
    auto it = held_.find(combination->toString());
    return it != held_.end() && it->second == ShortcutGrabber::GrabResult::taken;
}

void GlobalShortcuts::refresh() {
    std::set<std::string> wanted, bound;
    for (const auto& s : state_) {
        auto combination = shortcut(s.name.name);
        if (!combination) {
            // Left as stored: the user may fix it by hand, or record a new one.
            const auto stored = settings_.value(SettingsKeys::shortcut(s.name.name));
            const auto* text = stored ? std::get_if<std::string>(&*stored) : nullptr;
            if (stored && !(text && text->empty()) && unreadable_.insert(s.name.name).second) {
                shortcutLog().error("The stored shortcut of %{public}s names no key; the slot stays empty",
                                    s.name.name);
            }
            continue;
        }
        unreadable_.erase(s.name.name);
        bound.insert(combination->toString());
        if (s.suspended == 0) wanted.insert(combination->toString());
    }
    for (auto it = held_.begin(); it != held_.end();) {
        if (wanted.count(it->first)) {
            ++it;
            continue;
        }
        if (it->second == ShortcutGrabber::GrabResult::grabbed) grabber_->ungrab(*Shortcut::parse(it->first));
        it = held_.erase(it);
    }
    std::erase_if(announced_, [&](const std::string& text) { return !bound.count(text); });
    for (const auto& text : wanted) {
        if (held_.count(text)) continue;
        const Shortcut combination = *Shortcut::parse(text);
        const auto result = grabber_->grab(combination);
        held_[text] = result;
        if (result == ShortcutGrabber::GrabResult::taken) {
            reportTaken(combination);
        } else if (result == ShortcutGrabber::GrabResult::noSuchKey) {
            shortcutLog().error("The keyboard has no key for the shortcut %{public}s", text);
        }
    }
}

void GlobalShortcuts::reportTaken(const Shortcut& combination) {
    const std::string text = combination.toString();
    std::vector<std::string> labels;
    for (const auto& s : state_) {
        if (s.suspended == 0 && shortcut(s.name.name) == combination) labels.push_back(s.name.label);
    }
    shortcutLog().error("Another application holds %{public}s; %{public}s cannot work", text, quotedList(labels));
    if (!announced_.insert(text).second) return;
    const bool several = labels.size() > 1;
    notifyUser("Shortcut Unavailable",
               "Another application already uses " + text + ", so the " + quotedList(labels) + " shortcut" +
                   (several ? "s don't" : " doesn't") +
                   " work. Choose another in Quorvel's Settings, on the General tab.",
               false);
}

void GlobalShortcuts::dispatch(const Shortcut& combination, bool down) {
    const std::string text = combination.toString();
    std::vector<Handler> handlers;
    if (down) {
        if (pressed_.count(text)) return;  // held: the grabber should not repeat, but be sure
        std::vector<std::string> heard;
        for (const auto& s : state_) {
            if (s.suspended > 0 || shortcut(s.name.name) != combination) continue;
            heard.push_back(s.name.name);
            handlers.insert(handlers.end(), s.down.begin(), s.down.end());
        }
        pressed_[text] = std::move(heard);
    } else {
        auto it = pressed_.find(text);
        if (it == pressed_.end()) return;
        const auto heard = std::move(it->second);
        pressed_.erase(it);
        for (const auto& s : state_) {
            if (std::find(heard.begin(), heard.end(), s.name.name) == heard.end()) continue;
            handlers.insert(handlers.end(), s.up.begin(), s.up.end());
        }
    }
    // Handlers may change the slots (suspend, re-bind): they run on a copy.
    for (const auto& handler : handlers) handler();
}

}  // namespace quorvel
