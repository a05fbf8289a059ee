#pragma once

#include <string>

#include "core/Json.h"

namespace quorvel {

// A meeting's start as the abbreviated date and short time of the user's locale and time zone
// ("Mar 14, 2026, 2:05 PM" in en_US): the "transcript.md" heading and the notification body.
std::string meetingDateText(Date date);

}  // namespace quorvel
