#include <gtest/gtest.h>

#include "WordErrorRate.h"

using namespace quorvel::bench;

namespace {

struct KindsCase {
    const char* name;
    const char* reference;
    const char* hypothesis;
    std::size_t substitutions, insertions, deletions;
};

// Each split is the one an aligned reading gives by hand; a walk back that took the wrong step
// (or a wrong move cost) would count the same total with another split, or a larger total.
const KindsCase kKinds[] = {
    {"identical", "go forward ten meters", "go forward ten meters", 0, 0, 0},
    {"case and punctuation ignored", "Yesterday's report, please.", "yesterday's REPORT please", 0, 0, 0},
    {"one word swapped", "go forward ten meters", "go forward ten years", 1, 0, 0},
    {"a word split in two", "he was ill disposed", "he was ill this posed", 1, 1, 0},
    {"noise heard as words before", "could you move it", "thank you could you move it", 0, 2, 0},
    {"first words lost", "could you move the review", "move the review", 0, 0, 2},
    {"word dropped in the middle", "ten of clubs", "ten clubs", 0, 0, 1},
    {"nothing heard", "five five", "", 0, 0, 2},
    {"heard where nothing was said", "", "thank you", 0, 2, 0},
    {"every kind at once", "the new laptop should arrive before the end of the week",
     "a new laptop to arrive the end of the week now", 2, 1, 1},
};

TEST(WordErrorRate, ErrorsSplitIntoSubstitutionsInsertionsAndDeletions) {
    for (const KindsCase& c : kKinds) {
        SCOPED_TRACE(c.name);
        const WordErrorKinds kinds = wordErrorKinds(c.reference, c.hypothesis);
        EXPECT_EQ(kinds.substitutions, c.substitutions);
        EXPECT_EQ(kinds.insertions, c.insertions);
        EXPECT_EQ(kinds.deletions, c.deletions);
        // The split is of the least number of edits, whatever the order of the walk back.
        EXPECT_EQ(wordErrors(c.reference, c.hypothesis), c.substitutions + c.insertions + c.deletions);
    }
}

TEST(WordErrorRate, CountsAddUpOverUtterances) {
    ErrorCount count;
    count.add("go forward ten meters", "go for ten years");
    count.add("ten of clubs", "ten of clubs and");
    count.add("five five", "");
    EXPECT_EQ(count.words, 9u);
    EXPECT_EQ(count.errors, 5u);
    EXPECT_EQ(count.kinds.substitutions, 2u);
    EXPECT_EQ(count.kinds.insertions, 1u);
    EXPECT_EQ(count.kinds.deletions, 2u);
    EXPECT_DOUBLE_EQ(count.rate(), 5.0 / 9.0);
}

}  // namespace
