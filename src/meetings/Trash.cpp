#include "meetings/Trash.h"

#include "core/Installed.h"

namespace quorvel {

void setTrash(std::shared_ptr<Trash> trash) { installed<Trash>().set(std::move(trash)); }

std::shared_ptr<Trash> currentTrash() { return installed<Trash>().get(); }

}  // namespace quorvel
