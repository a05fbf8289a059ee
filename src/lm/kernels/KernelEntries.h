// Entry points of the per-instruction-set kernel files (each compiled with its own flags).
#pragma once

#include "lm/kernels/Kernels.h"

namespace quorvel::lm::kernels {

void matmulScalar(const QuantizedMatrix&, const QuantizedActivations&, int, int, float*, size_t);
void matmulAvx2Q4(const QuantizedMatrix&, const QuantizedActivations&, int, int, float*, size_t);
void matmulAvx2Q8(const QuantizedMatrix&, const QuantizedActivations&, int, int, float*, size_t);
void matmulAvxVnniQ4(const QuantizedMatrix&, const QuantizedActivations&, int, int, float*, size_t);
void matmulAvxVnniQ8(const QuantizedMatrix&, const QuantizedActivations&, int, int, float*, size_t);
void matmulAvx512VnniQ4(const QuantizedMatrix&, const QuantizedActivations&, int, int, float*, size_t);
void matmulAvx512VnniQ8(const QuantizedMatrix&, const QuantizedActivations&, int, int, float*, size_t);

}  // namespace quorvel::lm::kernels
