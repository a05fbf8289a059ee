#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/Files.h"
#include "core/Logger.h"
#include "core/SettingsStore.h"
#include "testing/LogCapture.h"

using namespace quorvel;

namespace {
struct SettingsFileTest : ::testing::Test {
    fs::path dir;
    fs::path file;
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "quorvel-settings-XXXXXX").string();
        dir = mkdtemp(t.data());
        file = dir / "Quorvel" / "settings.json";
    }
    void TearDown() override { fs::remove_all(dir); }
};

// Runs `body` in a child process without the privileges that would let it read or create anything, so
// permission checks hold even when the tests run as root. Returns the child's exit status (0 when body holds).
int unprivileged(const std::function<bool()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
}  // namespace

TEST(SettingsStoreTest, TypedReadsDistinguishAbsentEmptyAndWrongType) {
    InMemorySettingsStore s;
    EXPECT_FALSE(s.stringValue("customEndpointModel"));
    s.setString("customEndpointModel", "");
    EXPECT_EQ(s.stringValue("customEndpointModel"), "");
    s.setString("dictationCleanupEnabled", "yes");
    EXPECT_FALSE(s.boolValue("dictationCleanupEnabled"));
    s.setInt("count", 3);
    EXPECT_EQ(s.doubleValue("count"), 3.0);
    EXPECT_FALSE(s.boolValue("count"));
    s.removeValue("customEndpointModel");
    EXPECT_FALSE(s.value("customEndpointModel"));
}

TEST(SettingsStoreTest, ObserversHearOnlyRealChangesOfTheirKey) {
    InMemorySettingsStore s;
    int provider = 0, other = 0;
    auto a = s.observe("aiProvider", [&] { ++provider; });
    auto b = s.observe("mlxModel", [&] { ++other; });
    s.setString("aiProvider", "OpenAI");
    s.setString("aiProvider", "OpenAI");
    s.removeValue("aiProvider");
    s.removeValue("aiProvider");
    EXPECT_EQ(provider, 2);
    EXPECT_EQ(other, 0);
    a.reset();
    s.setString("aiProvider", "Custom Endpoint");
    EXPECT_EQ(provider, 2);
}

TEST_F(SettingsFileTest, ValuesSurviveAReopenWithTheirTypes) {
    {
        JsonFileSettingsStore s(file);
        s.setBool("liveAnswersEnabled", true);
        s.setString("customEndpointBaseURL", "http://127.0.0.1:8080/v1");
        s.setDouble("ratio", 0.5);
        s.setInt("n", 7);
    }
    JsonFileSettingsStore s(file);
    EXPECT_EQ(s.boolValue("liveAnswersEnabled"), true);
    EXPECT_EQ(s.stringValue("customEndpointBaseURL"), "http://127.0.0.1:8080/v1");
    EXPECT_EQ(s.doubleValue("ratio"), 0.5);
    EXPECT_EQ(s.intValue("n"), 7);
}

TEST_F(SettingsFileTest, CorruptFileIsKeptAsideAndDefaultsApply) {
    fs::create_directories(file.parent_path());
    // A value nested 100,000 deep once loaded and then overflowed the stack at the first change.
    const std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    for (const std::string& bad : {std::string("{not json"), std::string("[1,2]"), deep}) {
        writeFileAtomically(file, bad);
        LogCapture capture;
        JsonFileSettingsStore s(file);
        EXPECT_FALSE(s.value("aiProvider"));
        EXPECT_TRUE(capture.contains("unreadable", "Settings"));
        bool kept = false;
        for (auto& e : fs::directory_iterator(file.parent_path()))
            if (e.path().filename().string().starts_with("settings.json.corrupt-") && readFile(e.path()) == bad)
                kept = true;
        EXPECT_TRUE(kept) << bad.substr(0, 20);
        s.setString("aiProvider", "OpenAI");
        EXPECT_EQ(JsonFileSettingsStore(file).stringValue("aiProvider"), "OpenAI");
        fs::remove(file);
    }
}

TEST_F(SettingsFileTest, UnknownJsonValuesAreKeptWhenOtherKeysChange) {
    fs::create_directories(file.parent_path());
    writeFileAtomically(file, R"({"shortcuts":{"dictate":"alt+space"},"x":1})");
    JsonFileSettingsStore s(file);
    EXPECT_FALSE(s.value("shortcuts"));
    s.setInt("x", 2);
    auto text = readFile(file);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("alt+space"), std::string::npos);
}

TEST(SettingsStoreTest, AHolderKeepsItsStoreAfterAnotherIsInstalled) {
    auto first = std::make_shared<InMemorySettingsStore>();
    const std::weak_ptr<SettingsStore> watch = first;
    SettingsStore::setShared(std::move(first));
    const auto held = SettingsStore::shared();
    SettingsStore::setShared(std::make_shared<InMemorySettingsStore>());
    ASSERT_FALSE(watch.expired());
    held->setBool("liveAnswersEnabled", true);  // a thread still working with the store it read earlier
    EXPECT_EQ(held->boolValue("liveAnswersEnabled"), true);
    EXPECT_FALSE(SettingsStore::shared()->boolValue("liveAnswersEnabled"));
    SettingsStore::setShared(nullptr);
}

TEST_F(SettingsFileTest, AFileThatCannotBeReadIsKeptAndTheSessionIsReadOnly) {
    fs::create_directories(file.parent_path());
    const std::string users = R"({"aiProvider":"OpenAI"})";
    writeFileAtomically(file, users);
    fs::permissions(dir, fs::perms::all);
    fs::permissions(file.parent_path(), fs::perms::all);
    fs::permissions(file, fs::perms::none);
    const int status = unprivileged([&] {
        LogCapture capture;
        JsonFileSettingsStore s(file);
        s.setString("aiProvider", "OpenRouter");  // kept in memory for the session
        return s.isReadOnly() && s.stringValue("aiProvider") == "OpenRouter" &&
               capture.contains("exists but cannot be read", "Settings");
    });
    EXPECT_EQ(status, 0);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile(file), users);
}

TEST_F(SettingsFileTest, ASaveIntoAFolderThatCannotBeCreatedNamesTheCause) {
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const int status = unprivileged([&] {
        LogCapture capture;
        JsonFileSettingsStore s(file);
        s.setBool("liveAnswersEnabled", true);
        return capture.contains("Permission denied", "Settings") && !capture.contains("No such file", "Settings");
    });
    EXPECT_EQ(status, 0);
    fs::permissions(dir, fs::perms::owner_all);
}
