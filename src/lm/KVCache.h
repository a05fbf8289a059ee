#pragma once

#include <memory>
#include <vector>

namespace quorvel::lm {

class KVCacheLayer {
public:
    virtual ~KVCacheLayer() = default;
    virtual int offset() const = 0;  // tokens held
    virtual bool isTrimmable() const = 0;
    virtual int trim(int n) = 0;  // drops min(n, offset) tokens from the end; returns that number
};

// One entry per layer. Owned by one generation at a time.
using KVCache = std::vector<std::unique_ptr<KVCacheLayer>>;

}  // namespace quorvel::lm
