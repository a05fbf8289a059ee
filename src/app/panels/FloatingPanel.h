#pragma once

#include <QWidget>

namespace quorvel {

// Makes a top-level widget a floating panel that never takes the keyboard focus: frameless, above
// ordinary windows, shown without activating, on every desktop, transparent around what it paints.
// Call before the first show.
void makeFloatingPanel(QWidget& window);

// Clicks pass through the window to the ones below while `ignores` holds.
void setIgnoresMouseEvents(QWidget& window, bool ignores);

}  // namespace quorvel
