// Eight floats as one value, for loops written with eight independent partial sums: the compiler
// may vectorise them at any width without changing a single rounding. Functions marked
// QUORVEL_CLONES are built for AVX2 and for the baseline and picked at load time; not under the
// sanitizers, since the pick (an ifunc resolver) runs before their runtime is set up.
#pragma once

// Lanes8 values never cross a function boundary compiled for a different instruction set.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cstring>

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(__clang__)
#define QUORVEL_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUORVEL_CLONES
#endif

namespace quorvel::lm::ops {

typedef float Lanes8 __attribute__((vector_size(32)));

// Inlined into each clone, so built for its instruction set.
__attribute__((always_inline)) static inline Lanes8 load8(const float* p) {
    Lanes8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

__attribute__((always_inline)) static inline void store8(float* p, Lanes8 v) { std::memcpy(p, &v, sizeof v); }

}  // namespace quorvel::lm::ops
