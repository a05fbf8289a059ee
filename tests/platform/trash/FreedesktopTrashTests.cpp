// The freedesktop home trash on a private folder: files/ and info/, the .trashinfo record, name
// collisions and failures that leave nothing behind.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <cctype>
#include <sstream>

#include "core/Files.h"
#include "platform/linux/trash/FreedesktopTrash.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class FreedesktopTrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorvel-trash-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
    }
    void TearDown() override { fs::remove_all(home_); }

    fs::path makeMeeting(const std::string& name) {
        fs::path folder = home_ / "Quorvel/Meetings" / name;
        fs::create_directories(folder);
        std::ofstream(folder / "meeting.json") << "{}";
        return folder;
    }
    std::string info(const std::string& name) const {
        return readFile(home_ / "Trash/info" / (name + ".trashinfo")).value_or("<missing>");
    }

    fs::path home_;
};

TEST_F(FreedesktopTrashTest, MovesTheItemAndRecordsWhereItCameFrom) {
    fs::path meeting = makeMeeting("2026-03-14T14-05-09 50% done");
    FreedesktopTrash trash(home_ / "Trash");
    trash.moveToTrash(meeting);

    EXPECT_FALSE(fs::exists(meeting));
    EXPECT_TRUE(fs::exists(home_ / "Trash/files/2026-03-14T14-05-09 50% done/meeting.json"));
    const std::string record = info("2026-03-14T14-05-09 50% done");
    // "[Trash Info]", "Path=<percent-encoded absolute path>", "DeletionDate=YYYY-MM-DDThh:mm:ss" (local time).
    std::istringstream lines(record);
    std::string header, path, date, extra;
    std::getline(lines, header);
    std::getline(lines, path);
    std::getline(lines, date);
    EXPECT_FALSE(std::getline(lines, extra)) << record;
    EXPECT_EQ(header, "[Trash Info]");
    EXPECT_EQ(path, "Path=" + home_.string() + "/Quorvel/Meetings/2026-03-14T14-05-09%2050%25%20done");
    ASSERT_EQ(date.size(), std::string("DeletionDate=2026-03-14T14:05:09").size()) << date;
    EXPECT_EQ(date.rfind("DeletionDate=", 0), 0u);
    const std::string digits = date.substr(13);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const char expected = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : '0';
        if (expected == '0') {
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(digits[i]))) << date;
        } else EXPECT_EQ(digits[i], expected) << date;
    }

    struct stat status {};
    ASSERT_EQ(::stat((home_ / "Trash").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(FreedesktopTrashTest, ItemsWithTheSameNameGetTheirOwnEntries) {
    FreedesktopTrash trash(home_ / "Trash");
    for (int i = 0; i < 3; ++i) trash.moveToTrash(makeMeeting("same"));
    for (const char* name : {"same", "same.2", "same.3"}) {
        EXPECT_TRUE(fs::exists(home_ / "Trash/files" / name / "meeting.json")) << name;
        EXPECT_NE(info(name), "<missing>") << name;
    }
}

TEST_F(FreedesktopTrashTest, FailuresLeaveTheItemAndNoRecord) {
    FreedesktopTrash trash(home_ / "Trash");
    EXPECT_THROW(trash.moveToTrash(home_ / "Quorvel/Meetings/missing"), std::system_error);

    // A trash inside the item itself: the rename is refused by the file system.
    fs::path meeting = makeMeeting("holder");
    FreedesktopTrash inside(meeting / "Trash");
    EXPECT_THROW(inside.moveToTrash(meeting), std::system_error);
    EXPECT_TRUE(fs::exists(meeting / "meeting.json"));
    EXPECT_TRUE(fs::is_empty(meeting / "Trash/info"));
    EXPECT_FALSE(fs::exists(home_ / "Trash"));  // a missing item is refused before the trash is touched
}

TEST_F(FreedesktopTrashTest, DefaultsToTheDataHomeTrash) {
    const char* saved = getenv("XDG_DATA_HOME");
    std::string previous = saved ? saved : "";
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    EXPECT_EQ(FreedesktopTrash().directory(), home_ / "data/Trash");
    if (saved) setenv("XDG_DATA_HOME", previous.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace quorvel
