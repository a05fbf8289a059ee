#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/Json.h"
#include "core/Observable.h"

namespace quorvel {

using SettingValue = std::variant<bool, std::int64_t, double, std::string>;

// Typed user settings under fixed keys. "Absent" is distinct from any stored value, "" included.
// Readable and writable from any thread; observers run on the thread that made the change.
class SettingsStore {
public:
    virtual ~SettingsStore();

    std::optional<SettingValue> value(const std::string& key) const;
    void setValue(const std::string& key, SettingValue value);
    void removeValue(const std::string& key);

    // Typed reads give nullopt when the key is absent or holds another type (an integer reads as a double too).
    std::optional<bool> boolValue(const std::string& key) const;
    std::optional<std::int64_t> intValue(const std::string& key) const;
    std::optional<double> doubleValue(const std::string& key) const;
    std::optional<std::string> stringValue(const std::string& key) const;

    void setBool(const std::string& key, bool v) { setValue(key, v); }
    void setInt(const std::string& key, std::int64_t v) { setValue(key, v); }
    void setDouble(const std::string& key, double v) { setValue(key, v); }
    void setString(const std::string& key, std::string v) { setValue(key, std::move(v)); }

    // Called after each change of `key` (set to a different value, or removed).
    [[nodiscard]] Subscription observe(const std::string& key, std::function<void()> fn);

    // The process-wide store: the JSON file under the config folder unless another was installed. Holding the
    // pointer keeps that store alive after another is installed.
    static std::shared_ptr<SettingsStore> shared();
    static void setShared(std::shared_ptr<SettingsStore> store);

protected:
    SettingsStore() = default;
    // Loads the initial values (called once by subclasses' constructors).
    void replaceAll(Json values);
    // Persists the current values; called with the store's lock held.
    virtual void persist(const Json& values) = 0;

private:
    void changed(const std::string& key);

    mutable std::mutex mutex_;
    Json values_ = Json::object();
    std::mutex observersMutex_;
    std::uint64_t nextId_ = 0;
    std::multimap<std::string, std::pair<std::uint64_t, std::function<void()>>> observers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class InMemorySettingsStore final : public SettingsStore {
public:
    InMemorySettingsStore() = default;

protected:
    void persist(const Json&) override {}
};

// Settings in a JSON object file, rewritten atomically on every change. A file that can't be parsed is kept
// aside as "<name>.corrupt-<time>" and the store starts from defaults, so the user's file is never lost.
// A file that exists but can't be read (permissions) is left alone: the store starts from defaults and is
// read-only for the session, so a save never replaces settings it could not see.
class JsonFileSettingsStore final : public SettingsStore {
public:
    explicit JsonFileSettingsStore(std::filesystem::path path);
    const std::filesystem::path& path() const { return path_; }
    bool isReadOnly() const { return readOnly_; }

protected:
    void persist(const Json& values) override;

private:
    std::filesystem::path path_;
    bool readOnly_ = false;
};

}  // namespace quorvel
