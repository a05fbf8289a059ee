/*
 * Turns a number of seconds into clock text, such as 3599.9 into "59:59" and 3725 into "1:02:05".
 */
#include "meetings/FormatElapsed.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace quorvel {

std::string formatElapsed(double seconds) {
    constexpr double kLimit = 1e15;  // far beyond any recording, well inside int64
    double floored = std::floor(seconds);
    if (!(floored > 0)) floored = 0;  // also NaN
    // Clamping, which also catches infinity, must precede the cast: converting a double outside
    // the int64 range is undefined.
    if (floored > kLimit) floored = kLimit;
    auto total = static_cast<std::int64_t>(floored);
    char text[48];
    if (total < 3600) {
        std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(total / 60), static_cast<int>(total % 60));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(total / 3600),
                      static_cast<int>(total % 3600 / 60), static_cast<int>(total % 60));
    }
    return text;
}

}  // namespace quorvel
