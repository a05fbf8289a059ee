#include "lm/kernels/KernelEntries.h"

namespace quorvel::lm {

const char* kernelVariantName(KernelVariant variant) {
    switch (variant) {
    case KernelVariant::scalar: return "scalar";
    case KernelVariant::avx2: return "avx2";
    case KernelVariant::avxVnni: return "avx-vnni";
    case KernelVariant::avx512Vnni: return "avx512-vnni";
    }
    return "?";
}

std::vector<KernelVariant> availableKernelVariants() {
    std::vector<KernelVariant> out{KernelVariant::scalar};
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    if (!avx2) return out;
    out.push_back(KernelVariant::avx2);
    if (__builtin_cpu_supports("avxvnni")) out.push_back(KernelVariant::avxVnni);
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vnni"))
        out.push_back(KernelVariant::avx512Vnni);
    return out;
}

KernelVariant bestKernelVariant() {
    static const KernelVariant best = availableKernelVariants().back();
    return best;
}

MatmulKernel matmulKernel(KernelVariant variant, const QuantizedMatrix& w) {
    using namespace kernels;
    if (w.groupSize == 64 && (w.bits == 4 || w.bits == 8)) {
        const bool q4 = w.bits == 4;
        switch (variant) {
        case KernelVariant::avx2:
            return {q4 ? matmulAvx2Q4 : matmulAvx2Q8, q4 ? ActivationLayout::nibble : ActivationLayout::natural, variant};
        case KernelVariant::avxVnni:
            return {q4 ? matmulAvxVnniQ4 : matmulAvxVnniQ8, q4 ? ActivationLayout::nibble : ActivationLayout::natural,
                    variant};
        case KernelVariant::avx512Vnni:
            return {q4 ? matmulAvx512VnniQ4 : matmulAvx512VnniQ8,
                    q4 ? ActivationLayout::nibblePair : ActivationLayout::natural, variant};
        case KernelVariant::scalar: break;
        }
    }
    return {matmulScalar, ActivationLayout::natural, KernelVariant::scalar};
}

}  // namespace quorvel::lm
