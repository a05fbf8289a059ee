#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace quorvel {

// Ends an observation when destroyed (or reset).
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    void reset() {
        if (auto c = std::exchange(cancel_, nullptr)) c();
    }

private:
    std::function<void()> cancel_;
};

// A value that tells its observers when it changes. Main thread only.
// Assigning an equal value notifies nobody; an in-place change through mutate() always notifies.
template <class T>
class Observable {
    struct Registry {
        std::uint64_t nextId = 0;
        std::map<std::uint64_t, std::function<void(const T&)>> observers;
        std::vector<std::function<void()>> once;
    };

public:
    Observable() : value_() {}
    explicit Observable(T initial) : value_(std::move(initial)) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& get() const { return value_; }
    operator const T&() const { return value_; }
    const T* operator->() const { return &value_; }

    void set(T value) {
        if constexpr (std::equality_comparable<T>) {
            if (value == value_) return;
        }
        willChange();
        value_ = std::move(value);
        didChange();
    }
    Observable& operator=(T value) {
        set(std::move(value));
        return *this;
    }

    template <class F>
    void mutate(F&& change) {
        willChange();
        std::forward<F>(change)(value_);
        didChange();
    }

    // Called after every change with the new value.
    [[nodiscard]] Subscription observe(std::function<void(const T&)> fn) {
        auto id = ++registry_->nextId;
        registry_->observers.emplace(id, std::move(fn));
        std::weak_ptr<Registry> weak = registry_;
        return Subscription([weak, id] {
            if (auto r = weak.lock()) r->observers.erase(id);
        });
    }

    // One-shot change tracking: `fn` fires once, at the next change, before the new value is stored.
    // Re-arm it after reacting.
    void observeOnce(std::function<void()> fn) { registry_->once.push_back(std::move(fn)); }

private:
    void willChange() {
        if (registry_->once.empty()) return;
        auto once = std::move(registry_->once);
        registry_->once.clear();
        for (auto& fn : once) fn();
    }
    void didChange() {
        if (registry_->observers.empty()) return;
        auto keep = registry_;
        auto observers = keep->observers;  // a callback may unsubscribe
        for (auto& [id, fn] : observers) fn(value_);
    }

    T value_;
    std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace quorvel
