#pragma once

#include <vector>

#include "core/Geometry.h"

namespace quorvel {

// The desktop as Qt sees it, in logical pixels.
Point pointerLocation();
std::vector<Screen> desktopScreens();
// GNOME's "enable-animations" turned off; false where the setting does not exist.
bool desktopReducesMotion();

}  // namespace quorvel
