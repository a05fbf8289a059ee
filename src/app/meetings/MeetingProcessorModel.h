#pragma once

#include <map>
#include <string>

#include "core/Observable.h"

namespace quorvel {

// What the Meetings window reads of the meeting processor: meeting id → status text ("Waiting…", then
// one text per step), present from queueing until processing has ended.
class MeetingProcessorModel {
public:
    virtual ~MeetingProcessorModel() = default;

    Observable<std::map<std::string, std::string>> progress;

    // Queues the meeting; ignored while it already has a progress entry.
    virtual void enqueue(const std::string& id) = 0;
};

}  // namespace quorvel
