#pragma once

#include <memory>

#include "app/meetings/MeetingProcessorModel.h"
#include "app/meetings/MeetingRecorderModel.h"

namespace quorvel {

class MeetingProcessor;
class MeetingRecorder;

// The window's view of the real recorder: every field mirrored as the recorder changes it, in the same order.
std::shared_ptr<MeetingRecorderModel> recorderModel(MeetingRecorder& recorder);
// The window's view of the real processor.
std::shared_ptr<MeetingProcessorModel> processorModel(MeetingProcessor& processor);

}  // namespace quorvel
