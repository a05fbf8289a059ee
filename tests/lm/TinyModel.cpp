/*
 * Creates and removes the tests' temporary folders, sets up the small snapshot recipe, and copies
 * whole files to and from strings as unmodified bytes.
 */
#include "TinyModel.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvel::lm::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-lm-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so the pattern must be a writable string and is stored
    // only afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

RandomSnapshotRecipe tinyRecipe() {
    RandomSnapshotRecipe recipe;
    recipe.eosTokenIds = {2, 3};
    return recipe;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace quorvel::lm::testing
