#include "meetings/Trash.h"

#include "core/Installed.h"

namespace quorvel {
namespace {

Installed<Trash>& installedTrash() {
  static Installed<Trash> trash;
  return trash;
}

}  // namespace

void setTrash(std::shared_ptr<Trash> trash) { installedTrash().set(std::move(trash)); }

std::shared_ptr<Trash> currentTrash() { return installedTrash().get(); }

}  // namespace quorvel
