#pragma once

#include <string>

#include "app/StatusPresenter.h"

namespace quorvel {

// The status item and its menu as the delegate drives them (a tray icon, or the window that stands in
// for it where the desktop has no tray).
class StatusItemView {
public:
    virtual ~StatusItemView() = default;
    virtual void showMenu(const MenuModel& menu) = 0;
    virtual void showIcon(const IconModel& icon) = 0;
    // Key-sequence texts of the record entry and of the informative dictation entry; empty: none.
    virtual void setKeyEquivalents(const std::string& record, const std::string& dictate) = 0;
};

}  // namespace quorvel
