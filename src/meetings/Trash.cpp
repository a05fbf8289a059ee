#include "meetings/Trash.h"

#include <mutex>

namespace quorvel {
namespace {

std::mutex& trashMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Trash>& installedTrash() {
  static std::shared_ptr<Trash> trash;
  return trash;
}

}  // namespace

void setTrash(std::shared_ptr<Trash> trash) {
  std::lock_guard lock(trashMutex());
  installedTrash() = std::move(trash);
}

std::shared_ptr<Trash> currentTrash() {
  std::lock_guard lock(trashMutex());
  return installedTrash();
}

}  // namespace quorvel
