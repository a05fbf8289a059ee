/*
 * Builds weight files in temporary folders and checks what the readers return or which error they
 * raise. Well-formed files come from the writer or the random snapshot generator; malformed ones
 * are assembled as raw strings by withLength() and fileWith(), so that prefix, header and data can
 * contradict each other. The first tests open a single file, the later ones a whole folder whose
 * index maps tensors to shards. Each case works in its own TempDir, so no state passes between
 * them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "TinyModel.h"
#include "lm/Runtime.h"
#include "lm/SafeTensors.h"
#include "testing/lm/SafeTensorsWriter.h"

namespace quorvel::lm {
namespace {

using testing::TempDir;

// Puts the length in front as eight little-endian bytes: 300 becomes 2c 01 followed by six zeros.
// The length is a separate argument so that a case can declare one that differs from the header's
// real size.
std::string withLength(const std::string& header, uint64_t length) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[size_t(i)] = char((length >> (8 * i)) & 0xff);
    return out + header;
}

// The length prefix is truthful here, so a failure comes from the header's content or from how it
// relates to the data size.
std::string fileWith(const std::string& header, size_t dataBytes) {
    return withLength(header, header.size()) + std::string(dataBytes, '\x01');
}

TEST(SafeTensors, ReadsUnalignedTensorsAsWritten) {
    TempDir dir;
    SafeTensorsWriter writer;
    writer.setMetadata("format", "mlx");
    // Three bytes placed first push the next tensor off a 4-byte boundary, which the check on
    // dataOffset below confirms.
    writer.add("odd", DType::U8, {3}, {7, 8, 9});
    std::vector<uint8_t> words(4 * 5);
    // The values run from 1 to 210 without repeating, so a read from a shifted offset cannot
    // compare equal.
    for (size_t i = 0; i < words.size(); ++i) words[i] = uint8_t(i * 11 + 1);
    writer.add("words", DType::U32, {5}, words);
    writer.add("empty", DType::F32, {0, 4}, {});
    writer.write(dir / "model.safetensors");

    auto file = SafeTensorsFile::open(dir / "model.safetensors");
    EXPECT_EQ(file->metadata().at("format"), "mlx");
    const TensorInfo& info = file->tensors().at("words");
    EXPECT_EQ(info.dtype, DType::U32);
    EXPECT_EQ(info.shape, (std::vector<int64_t>{5}));
    EXPECT_NE(info.dataOffset % 4, 0u) << "the test needs a tensor that starts unaligned";
    std::vector<uint8_t> read(words.size());
    file->read(info, read.data());
    EXPECT_EQ(read, words);
    EXPECT_EQ(file->tensors().at("empty").byteSize, 0u);
}

TEST(SafeTensors, RejectsMalformedFiles) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const std::string good = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
    // Cases that break several rules pin down which one is reported: the 200,000,000-byte header
    // also runs past its 10-byte file, yet must be called too large. In the huge shape, 2^62 *
    // 2^62 wraps to 0 in 64 bits, so a plain product would miss the real size. In "data past end"
    // the shape and offsets agree on 16 bytes, but only 8 follow the header.
    const std::vector<Case> cases = {
        {"too short", "abc", "too short"},
        {"header past end", withLength(good, good.size() + 100) + std::string(8, '\0'), "past the end"},
        {"header too large", withLength("{}", 200'000'000) + "{}", "too large"},
        {"not json", fileWith("{not json", 0), "not a JSON object"},
        {"not an object", fileWith("[1,2]", 0), "not a JSON object"},
        {"unknown dtype", fileWith(R"({"a":{"dtype":"Q4","shape":[2],"data_offsets":[0,8]}})", 8), "unknown dtype"},
        {"end before begin", fileWith(R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[8,4]}})", 8), "end before"},
        {"size mismatch", fileWith(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8), "does not match"},
        {"data past end", fileWith(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", 8), "past the end"},
        {"overlap",
         fileWith(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                  R"("b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
                  12),
         "overlap"},
        {"negative dimension", fileWith(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8),
         "non-negative"},
        {"huge shape overflow",
         fileWith(R"({"a":{"dtype":"F32","shape":[4611686018427387904,4611686018427387904],)"
                  R"("data_offsets":[0,8]}})",
                  8),
         "does not match"},
        {"missing offsets", fileWith(R"({"a":{"dtype":"F32","shape":[2]}})", 8), "data_offsets"},
        {"metadata not strings", fileWith(R"({"__metadata__":{"format":1}})", 0), "not a string"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        testing::writeFile(dir / "model.safetensors", c.bytes);
        try {
            SafeTensorsFile::open(dir / "model.safetensors");
            // ADD_FAILURE records the failure without leaving the loop, so the remaining cases
            // still run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.kind(), RuntimeError::Kind::invalidModelFiles) << c.name;
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
            // The message must also name the file, so that a user with several model files can
            // tell which one is broken.
            EXPECT_NE(std::string(e.what()).find("model.safetensors"), std::string::npos) << c.name;
        }
    }
}

// An empty tensor may claim huge other dimensions; counting its elements must not overflow.
TEST(SafeTensors, EmptyTensorsWithHugeDimensionsCountNoElements) {
    TempDir dir;
    testing::writeFile(dir / "model.safetensors",
                       fileWith(R"({"a":{"dtype":"F32","shape":[4611686018427387904,4611686018427387904,0],)"
                                R"("data_offsets":[0,0]}})",
                                0));
    auto file = SafeTensorsFile::open(dir / "model.safetensors");
    // Multiplying from the left meets 2^62 * 2^62 before it reaches the zero, so the count has to
    // allow for a zero dimension first.
    EXPECT_EQ(file->tensors().at("a").elementCount(), 0);
}

TEST(WeightFiles, MergesShardsNamedByTheIndex) {
    TempDir dir;
    auto recipe = testing::tinyRecipe();
    recipe.shards = 3;
    writeRandomSnapshot(dir.path(), recipe);
    // Stops here if the snapshot was not split, since the lookups below would then say nothing
    // about merging.
    ASSERT_TRUE(std::filesystem::exists(dir / "model-00002-of-00003.safetensors"));
    const WeightFiles weights = WeightFiles::open(dir.path());
    EXPECT_TRUE(weights.contains("model.embed_tokens.weight"));
    EXPECT_TRUE(weights.contains("model.norm.weight"));
    EXPECT_TRUE(weights.contains("model.layers.1.mlp.down_proj.biases"));
}

TEST(WeightFiles, RefusesIndexesThatLeadElsewhere) {
    // The first two names must be refused as names, because they point outside the folder. The
    // third is a real shard of the snapshot, so only comparing the index with the shard's contents
    // reveals the error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"../model-00001-of-00003.safetensors", "invalid shard"},
        {"/etc/passwd", "invalid shard"},
        {"model-00002-of-00003.safetensors", "is not in"},  // the tensor lives in another shard
    };
    for (const auto& [shard, message] : cases) {
        TempDir dir;
        auto recipe = testing::tinyRecipe();
        recipe.shards = 3;
        writeRandomSnapshot(dir.path(), recipe);
        auto index = nlohmann::json::parse(testing::readFile(dir / "model.safetensors.index.json"));
        // Just one entry is redirected; the rest of the index stays as generated, so the error
        // must come from this one.
        index["weight_map"]["model.embed_tokens.weight"] = shard;
        testing::writeFile(dir / "model.safetensors.index.json", index.dump());
        try {
            WeightFiles::open(dir.path());
            ADD_FAILURE() << shard << ": accepted";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

TEST(WeightFiles, FolderWithoutWeightsIsAnError) {
    TempDir dir;
    // The folder exists and is not empty, so the error has to come from the absence of weights.
    testing::writeFile(dir / "config.json", "{}");
    EXPECT_THROW(WeightFiles::open(dir.path()), RuntimeError);
}

}  // namespace
}  // namespace quorvel::lm
