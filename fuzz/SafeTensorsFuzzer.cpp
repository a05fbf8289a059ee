// A downloaded weight file: the header, every tensor it names, and the quantized matrices built from them.

#include "FuzzInput.h"
#include "lm/QuantizedMatrix.h"
#include "lm/Runtime.h"
#include "lm/SafeTensors.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto folder = fuzz::freshFolder();
    fuzz::writeFile(folder / "model.safetensors", std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        const lm::WeightFiles weights = lm::WeightFiles::open(folder);
        auto file = lm::SafeTensorsFile::open(folder / "model.safetensors");
        for (const auto& [name, info] : file->tensors()) {
            (void)info.elementCount();
            std::vector<std::uint8_t> bytes(info.byteSize);
            file->read(info, bytes.data());
            const std::string suffix = ".weight";
            if (name.size() > suffix.size() && name.ends_with(suffix)) {
                const std::string module = name.substr(0, name.size() - suffix.size());
                for (int bits : {4, 8}) {
                    try {
                        (void)lm::QuantizedMatrix::load(weights, module, bits, 64, nullptr);
                    } catch (const lm::RuntimeError&) {}
                }
            }
        }
    } catch (const lm::RuntimeError&) {}
    return 0;
}
