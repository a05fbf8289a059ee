// Entry points of the per-instruction-set kernel files (each compiled with its own flags).
#pragma once

#include "lm/kernels/Kernels.h"

namespace quorvel::lm::kernels {

using Entry = void(const QuantizedMatrix&, const QuantizedActivations&, int, int, float*, size_t);

Entry matmulScalar;
Entry matmulAvx2;
Entry matmulAvxVnni;
Entry matmulAvx512Vnni;
Entry matmulAmx;
// Asks the kernel for AMX tile state for this process; false where it is refused.
bool enableAmx();

}  // namespace quorvel::lm::kernels
