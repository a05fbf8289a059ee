#include <gtest/gtest.h>

#include <filesystem>

#include "app/XdgAutostartLoginItem.h"
#include "core/Files.h"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

struct XdgAutostartLoginItemTest : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("quorvel-autostart-" + std::to_string(::getpid()));
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(XdgAutostartLoginItemTest, RegisterWritesAnEntryThatUnregisterRemoves) {
    XdgAutostartLoginItem item(dir / "autostart", "/opt/Quorvel/bin/quorvel");
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    item.registerItem();
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    auto text = readFile(item.entryPath());
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text->find("Exec=\"/opt/Quorvel/bin/quorvel\"\n"), std::string::npos) << *text;
    EXPECT_EQ(item.entryPath().filename(), "app.quorvel.Quorvel.desktop");
    item.unregisterItem();
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    EXPECT_FALSE(fs::exists(item.entryPath()));
}

TEST_F(XdgAutostartLoginItemTest, AnEntrySwitchedOffByTheDesktopIsNotEnabledAndRegisteringTurnsItOn) {
    XdgAutostartLoginItem item(dir / "autostart", "/usr/bin/quorvel");
    for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        fs::create_directories(dir / "autostart");
        writeFileAtomically(item.entryPath(),
                            std::string("[Desktop Entry]\nType=Application\nExec=quorvel\n") + off + "\n");
        EXPECT_EQ(item.status(), LoginItem::Status::notRegistered) << off;
        item.registerItem();
        EXPECT_EQ(item.status(), LoginItem::Status::enabled) << off;
    }
}

TEST_F(XdgAutostartLoginItemTest, ExecQuotesPathsSoTheyRunAsWritten) {
    struct Case {
        const char* path;
        const char* exec;
    };
    const Case cases[] = {
        {"/usr/bin/quorvel", "\"/usr/bin/quorvel\""},
        {"/home/a b/quorvel", "\"/home/a b/quorvel\""},
        {"/home/x/$HOME`id`/q", "\"/home/x/\\\\$HOME\\\\`id\\\\`/q\""},
        {"/tmp/100%/q", "\"/tmp/100%%/q\""},
        {"/tmp/back\\slash", "\"/tmp/back\\\\\\\\slash\""},
    };
    for (const auto& c : cases) EXPECT_EQ(XdgAutostartLoginItem::execValue(c.path), c.exec) << c.path;
    EXPECT_THROW(XdgAutostartLoginItem::execValue("/tmp/a\nExec=evil"), LoginItemError);
}

TEST_F(XdgAutostartLoginItemTest, AFolderThatCannotBeWrittenIsAnError) {
    fs::create_directories(dir);
    writeFileAtomically(dir / "autostart", "a file where the folder should be");
    XdgAutostartLoginItem item(dir / "autostart", "/usr/bin/quorvel");
    EXPECT_THROW(item.registerItem(), LoginItemError);
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
}

}  // namespace
