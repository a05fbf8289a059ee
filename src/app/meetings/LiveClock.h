#pragma once

#include <chrono>
#include <optional>

#include "core/Json.h"

namespace quorvel {

// The live pane's two timelines count their ticks from the start of the recording: start + 1 s, + 2 s, ...
// for the clock and start + 5 s, + 10 s, ... for the call-audio hint.

// The latest tick at or before `now` (the start itself before the first period has passed).
Date lastTick(Date start, Date now, std::chrono::seconds period);
// The first tick after `now`.
Date nextTick(Date start, Date now, std::chrono::seconds period);

// Whether the "no call audio" hint shows at tick `tick`: more than 30 s (strictly) since the call audio was
// last heard, or since the start when it never was.
bool callAudioHintShown(Date tick, Date startedAt, std::optional<Date> lastCallAudioAt);

}  // namespace quorvel
