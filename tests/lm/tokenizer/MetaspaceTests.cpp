// The Metaspace pre-tokenizer against cases worked out from the Hugging Face tokenizers library's
// definition of it (no npm tokenizer ships one to compare with): spaces become the mark, the mark
// is put in front unless the piece already starts with it ("always"; "first" only where the piece
// begins the input; never when add_prefix_space is false), then pieces are cut before every mark,
// each mark staying with the text after it.
#include "lm/Generation.h"
#include "lm/tokenizer/BPETokenizer.h"
#include "lm/tokenizer/PreTokenizer.h"
#include "lm/tokenizer/TokenizerErrors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quorvel::lm {
namespace {

using Pieces = std::vector<std::string>;

nlohmann::json metaspace(const char* scheme, bool split = true, const char* replacement = "\u2581") {
    nlohmann::json node = {{"type", "Metaspace"}, {"replacement", replacement}, {"split", split}};
    if (scheme) node["prepend_scheme"] = scheme;
    return node;
}

TEST(MetaspaceTest, PiecesFollowTheLibrarysDefinition) {
    struct Case {
        const char* name;
        nlohmann::json node;
        const char* text;
        bool atStart;
        Pieces pieces;
    };
    const Case cases[] = {
        {"words", metaspace("always"), "Hey friend!", true, {"▁Hey", "▁friend!"}},
        {"a run of spaces keeps one mark per space",
         metaspace("always"),
         "Hey   friend!",
         true,
         {"▁Hey", "▁", "▁", "▁friend!"}},
        {"a leading space is the prefix already", metaspace("always"), " Hey", true, {"▁Hey"}},
        {"always prepends inside the input too", metaspace("always"), "Hey you", false, {"▁Hey", "▁you"}},
        {"trailing space", metaspace("always"), "Hey ", true, {"▁Hey", "▁"}},
        {"default scheme is always", metaspace(nullptr), "Hey", false, {"▁Hey"}},
        {"never", metaspace("never"), "Hey friend", true, {"Hey", "▁friend"}},
        {"first at the start", metaspace("first"), "Hey you", true, {"▁Hey", "▁you"}},
        {"first after an added token", metaspace("first"), "Hey you", false, {"Hey", "▁you"}},
        {"no split keeps one piece", metaspace("always", false), "Hey friend", true, {"▁Hey▁friend"}},
        {"no split, never", metaspace("never", false), " a b", true, {"▁a▁b"}},
        {"another mark", metaspace("always", true, "_"), "a b", true, {"_a", "_b"}},
        {"old files: add_prefix_space true",
         {{"type", "Metaspace"}, {"replacement", "▁"}, {"add_prefix_space", true}},
         "a b",
         false,
         {"▁a", "▁b"}},
        {"old files: add_prefix_space false",
         {{"type", "Metaspace"}, {"replacement", "▁"}, {"add_prefix_space", false}, {"str_rep", "▁"}},
         "a b",
         true,
         {"a", "▁b"}},
        {"only the first piece of a sequence begins the input",
         {{"type", "Sequence"},
          {"pretokenizers",
           {{{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", "Isolated"}}, metaspace("first")}}},
         "a-b c",
         true,
         {"▁a", "-", "b", "▁c"}},
        {"CJK and emoji pass through", metaspace("always"), "日本 😀", true, {"▁日本", "▁😀"}},
    };
    for (const auto& c : cases) {
        Pieces pieces;
        PreTokenizer::fromJSON(c.node).split(c.text, pieces, c.atStart);
        EXPECT_EQ(pieces, c.pieces) << c.name;
    }
}

TEST(MetaspaceTest, ContradictoryOrUnknownSettingsAreRefused) {
    struct Case {
        const char* name;
        nlohmann::json node;
        const char* message;
    };
    const Case cases[] = {
        {"unknown scheme", metaspace("sometimes"), "unsupported Metaspace prepend_scheme \"sometimes\""},
        {"add_prefix_space false against always",
         {{"type", "Metaspace"}, {"replacement", "▁"}, {"add_prefix_space", false}, {"prepend_scheme", "always"}},
         "contradicts"},
        {"no replacement", {{"type", "Metaspace"}, {"prepend_scheme", "always"}}, "has no replacement"},
    };
    for (const auto& c : cases) {
        try {
            PreTokenizer::fromJSON(c.node);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const TokenizerLibraryError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// A SentencePiece-style file whose vocabulary names every piece the cases produce.
std::unique_ptr<BPETokenizer> tokenizer(const char* scheme) {
    const nlohmann::json vocab = {{"▁", 0},    {"H", 1},     {"e", 2},      {"y", 3},    {"o", 4},
                                  {"u", 5},    {"He", 6},    {"Hey", 7},    {"▁Hey", 8}, {"yo", 9},
                                  {"you", 10}, {"▁you", 11}, {"<unk>", 12}, {"\n", 15}};
    const nlohmann::json merges = {"H e", "He y", "▁ Hey", "y o", "yo u", "▁ you"};
    nlohmann::json file = {
        {"version", "1.0"},
        {"added_tokens",
         {{{"id", 13}, {"content", "<x>"}, {"special", true}, {"normalized", false}},
          {{"id", 14}, {"content", "▁▁"}, {"special", false}, {"normalized", false}}}},
        {"normalizer", nullptr},
        {"pre_tokenizer", metaspace(scheme)},
        {"model",
         {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}, {"unk_token", "<unk>"}, {"byte_fallback", false}}},
        {"decoder", {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", scheme}, {"split", true}}},
    };
    return BPETokenizer::fromJSON(file.dump(), "", "");
}

TEST(MetaspaceTest, FirstPrependsOnlyWhereTheTextBeginsTheInput) {
    struct Case {
        const char* scheme;
        const char* text;
        TokenIDs ids;
    };
    const Case cases[] = {
        {"first", "Hey you", {8, 11}},        {"first", "<x>Hey", {13, 7}},  {"first", "Hey<x>you", {8, 13, 10}},
        {"always", "Hey<x>you", {8, 13, 11}}, {"always", "<x>Hey", {13, 8}}, {"never", "Hey you", {7, 11}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tokenizer(c.scheme)->encode(c.text, false), c.ids) << c.scheme << " " << c.text;
}

// The library drops every mark of the first decoded token when the encoder prepends one, and turns
// all others into spaces.
TEST(MetaspaceTest, TheDecoderTurnsMarksBackIntoSpacesAndDropsThePrefix) {
    struct Case {
        const char* scheme;
        TokenIDs ids;
        bool skipSpecial;
        const char* text;
    };
    const Case cases[] = {
        {"always", {8, 11}, false, "Hey you"},
        {"always", {0, 8}, false, " Hey"},  // the first token's mark goes, the next one's stays
        {"always", {14, 7}, false, "Hey"},  // a first token of several marks loses them all
        {"first", {14, 7}, false, "Hey"},
        {"always", {7, 14, 7}, false, "Hey  Hey"},
        {"always", {13, 14, 7}, false, "<x>  Hey"},
        {"always", {13, 14, 7}, true, "Hey"},  // skipped tokens do not count as the first
        {"always", {99, 8}, false, "Hey"},     // nor do ids without a token
        {"never", {7, 11}, false, "Hey you"},
        {"never", {8}, false, " Hey"},
        {"never", {14, 7}, false, "  Hey"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tokenizer(c.scheme)->decode(c.ids, c.skipSpecial), c.text) << c.scheme << " " << c.text;
}

// Streamed text must equal the whole decode, also after a newline, where the streamer starts a
// new segment: the next line's first mark is a space, not the start of the text.
TEST(MetaspaceTest, StreamedTextMatchesTheWholeDecodeAcrossLines) {
    const auto t = tokenizer("always");
    const TokenIDs cases[] = {{8, 15, 11}, {8, 15, 15, 11, 15}, {15, 8}, {8, 15, 7, 15, 0, 8}};
    for (const auto& ids : cases) {
        TextStreamer streamer(*t);
        std::string streamed;
        for (const auto id : ids) streamed += streamer.push(id);
        streamed += streamer.finish();
        EXPECT_EQ(streamed, t->decode(ids, false)) << ids.size();
    }
}

}  // namespace
}  // namespace quorvel::lm
