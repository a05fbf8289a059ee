#pragma once

#include <memory>

#include "meetings/LiveAnswers.h"

namespace quorvel {

// The running recording as live answers read it: the meeting recorder and the meeting store.
std::shared_ptr<LiveAnswers::Recording> makeRecorderRecording();

}  // namespace quorvel
