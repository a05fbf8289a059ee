#include "core/SettingsStore.h"

#include <chrono>
#include <vector>

#include "core/Files.h"
#include "core/Installed.h"
#include "core/Logger.h"
#include "core/Paths.h"

namespace quorvel {

namespace {

const Logger& log() {
    static Logger l("Settings");
    return l;
}

Json toJson(const SettingValue& v) {
    return std::visit([](auto&& x) -> Json { return Json(x); }, v);
}

std::optional<SettingValue> fromJson(const Json& j) {
    if (j.is_boolean()) return SettingValue(j.get<bool>());
    if (j.is_number_integer()) return SettingValue(j.get<std::int64_t>());
    if (j.is_number_float()) return SettingValue(j.get<double>());
    if (j.is_string()) return SettingValue(j.get<std::string>());
    return std::nullopt;
}

}  // namespace

SettingsStore::~SettingsStore() { *alive_ = false; }

void SettingsStore::replaceAll(Json values) {
    std::lock_guard lock(mutex_);
    values_ = values.is_object() ? std::move(values) : Json::object();
}

std::optional<SettingValue> SettingsStore::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return fromJson(*it);
}

void SettingsStore::setValue(const std::string& key, SettingValue value) {
    {
        std::lock_guard lock(mutex_);
        Json j = toJson(value);
        if (j.is_number_float() && !std::isfinite(j.get<double>())) {
            log().error("Refusing to store a non-finite number for %{public}s", pub(key));
            return;
        }
        auto it = values_.find(key);
        if (it != values_.end() && *it == j && it->type() == j.type()) return;
        values_[key] = std::move(j);
        persist(values_);
    }
    changed(key);
}

void SettingsStore::removeValue(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        if (values_.erase(key) == 0) return;
        persist(values_);
    }
    changed(key);
}

std::optional<bool> SettingsStore::boolValue(const std::string& key) const {
    auto v = value(key);
    if (v && std::holds_alternative<bool>(*v)) return std::get<bool>(*v);
    return std::nullopt;
}

std::optional<std::int64_t> SettingsStore::intValue(const std::string& key) const {
    auto v = value(key);
    if (v && std::holds_alternative<std::int64_t>(*v)) return std::get<std::int64_t>(*v);
    return std::nullopt;
}

std::optional<double> SettingsStore::doubleValue(const std::string& key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (std::holds_alternative<double>(*v)) return std::get<double>(*v);
    if (std::holds_alternative<std::int64_t>(*v)) return static_cast<double>(std::get<std::int64_t>(*v));
    return std::nullopt;
}

std::optional<std::string> SettingsStore::stringValue(const std::string& key) const {
    auto v = value(key);
    if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
    return std::nullopt;
}

Subscription SettingsStore::observe(const std::string& key, std::function<void()> fn) {
    std::lock_guard lock(observersMutex_);
    auto id = ++nextId_;
    observers_.emplace(key, std::make_pair(id, std::move(fn)));
    std::weak_ptr<bool> alive = alive_;
    return Subscription([this, alive, key, id] {
        auto a = alive.lock();
        if (!a || !*a) return;
        std::lock_guard lock(observersMutex_);
        auto [b, e] = observers_.equal_range(key);
        for (auto it = b; it != e; ++it)
            if (it->second.first == id) {
                observers_.erase(it);
                break;
            }
    });
}

void SettingsStore::changed(const std::string& key) {
    std::vector<std::function<void()>> call;
    {
        std::lock_guard lock(observersMutex_);
        auto [b, e] = observers_.equal_range(key);
        for (auto it = b; it != e; ++it) call.push_back(it->second.second);
    }
    for (auto& fn : call) fn();
}

std::shared_ptr<SettingsStore> SettingsStore::shared() {
    return installed<SettingsStore>().getOrInstall(
        [] { return std::make_shared<JsonFileSettingsStore>(configDirectory() / "settings.json"); });
}

void SettingsStore::setShared(std::shared_ptr<SettingsStore> store) {
    installed<SettingsStore>().set(std::move(store));
}

JsonFileSettingsStore::JsonFileSettingsStore(std::filesystem::path path) : path_(std::move(path)) {
    auto text = readFile(path_);
    if (!text) {
        std::error_code ec;
        const bool missing = !std::filesystem::exists(path_, ec) && !ec;
        if (missing) return;  // no file yet: defaults
        readOnly_ = true;
        log().error(
            "Settings file %{public}s exists but cannot be read; using defaults without saving for this session",
            pub(path_.string()));
        return;
    }
    Json values;
    bool ok = false;
    try {
        values = decodeJSON(*text);
        ok = values.is_object();
    } catch (const JSONDecodingError&) {}
    if (ok) {
        replaceAll(std::move(values));
        return;
    }
    auto stamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto aside = path_;
    aside += ".corrupt-" + std::to_string(stamp);
    std::error_code ec;
    std::filesystem::rename(path_, aside, ec);
    if (ec)
        log().error("Settings file %{public}s is unreadable and could not be moved aside: %{public}s",
                    pub(path_.string()), pub(ec.message()));
    else
        log().error("Settings file %{public}s is unreadable; kept it as %{public}s and started from defaults",
                    pub(path_.string()), pub(aside.string()));
}

void JsonFileSettingsStore::persist(const Json& values) {
    if (readOnly_) return;
    try {
        std::error_code ec;
        std::filesystem::create_directories(path_.parent_path(), ec);
        if (ec) {
            log().error("Could not save settings: cannot create %{public}s: %{public}s",
                        pub(path_.parent_path().string()), pub(ec.message()));
            return;
        }
        writeFileAtomically(path_, encodeJSON(values));
    } catch (const std::exception& e) {
        log().error("Could not save settings: %{public}s", pub(e.what()));
    }
}

}  // namespace quorvel
