#include <gtest/gtest.h>

#include "dictation/Pasteboard.h"
#include "fakes/dictation/FakePasteboard.h"

namespace quorvel {
namespace {

TEST(Pasteboard, WithoutAnImplementationNothingHappens) {
    auto previous = setPasteboard(nullptr);
    EXPECT_TRUE(snapshotPasteboard().empty());
    writeTransientString("lost");
    restorePasteboard({{{"text/plain", "x"}}});
    setPasteboard(previous);
}

TEST(Pasteboard, SnapshotRestoresAfterATransientWrite) {
    auto fake = FakePasteboard::install();
    fake->contents = {{{"text/plain", "mine"}, {"text/html", "<i>mine</i>"}}};
    const PasteboardSnapshot earlier = snapshotPasteboard();
    writeTransientString("cleaned");
    EXPECT_EQ(fake->plainText(), "cleaned");
    ASSERT_EQ(fake->contents.size(), 1u);
    EXPECT_EQ(fake->contents[0].size(), 4u) << "text and the three markers";
    const int64_t count = fake->changeCount();
    restorePasteboard(earlier);
    EXPECT_EQ(fake->contents, earlier);
    EXPECT_GT(fake->changeCount(), count);
    fake->uninstall();
}

}  // namespace
}  // namespace quorvel
