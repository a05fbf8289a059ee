#pragma once

#include <string>

namespace quorvel {

// Seconds as a clock text: "%02d:%02d" under one hour, "%d:%02d:%02d" from one hour on. Floors; a negative
// or NaN value reads as 0, and values beyond any meeting's length are clamped.
std::string formatElapsed(double seconds);

}  // namespace quorvel
