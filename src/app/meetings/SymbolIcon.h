#pragma once

#include <QIcon>
#include <string_view>

namespace quorvel {

// The icon for one of the window's symbol names ("record.circle", "gearshape.2", ...): the freedesktop
// theme icon when the theme has it, else a drawn stand-in, so no row or button is ever left without one.
QIcon symbolIcon(std::string_view symbol);

}  // namespace quorvel
