/*
 * Keeps the current PowerActivity in the installed<PowerActivity>() slot, which both functions
 * reach, so callers needn't pass it along.
 */
#include "meetings/PowerActivity.h"

#include "core/Installed.h"

namespace quorvel {

void setPowerActivity(std::shared_ptr<PowerActivity> activity) { installed<PowerActivity>().set(std::move(activity)); }

std::shared_ptr<PowerActivity> currentPowerActivity() { return installed<PowerActivity>().get(); }

}  // namespace quorvel
