#pragma once

#include <cstdint>

#include "audio/AudioBuffer.h"
#include "audio/TranscriptionEvent.h"
#include "core/async/AsyncStream.h"
#include "core/async/Task.h"

namespace quorvel {

// One recognition run for one audio source. Engines are shared (std::shared_ptr): the
// pipeline feeds them while their owner reads the events and finishes them.
class TranscriptionEngine {
public:
    virtual ~TranscriptionEngine() = default;

    // Read by exactly one consumer; ends when the engine is finished, cancelled or failed.
    virtual AsyncStream<TranscriptionEvent> events() const = 0;

    // One buffer in the analysis format with the frame position of its first frame on the
    // pipeline's clock. Called only under the lock of the pipeline the engine is attached to;
    // never blocks.
    virtual void feed(const AudioBuffer& buffer, std::int64_t framePosition) = 0;

    // No more audio: the open utterance is finalised, then the events stream ends.
    virtual Task<void> finish() = 0;
    // The result is not wanted: the events stream ends without further finals.
    virtual Task<void> cancel() = 0;
};

}  // namespace quorvel
