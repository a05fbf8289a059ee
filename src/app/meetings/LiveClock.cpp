#include "app/meetings/LiveClock.h"

namespace quorvel {

Date lastTick(Date start, Date now, std::chrono::seconds period) {
    if (now <= start) return start;
    auto periods = (now - start) / period;
    return start + periods * period;
}

Date nextTick(Date start, Date now, std::chrono::seconds period) {
    if (now < start) return start + period;
    return lastTick(start, now, period) + period;
}

bool callAudioHintShown(Date tick, Date startedAt, std::optional<Date> lastCallAudioAt) {
    Date reference = lastCallAudioAt.value_or(startedAt);
    return tick - reference > std::chrono::seconds(30);
}

}  // namespace quorvel
