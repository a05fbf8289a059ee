#pragma once

namespace quorvel {

// Puts the dictation indicator and the answer panel on screen from now on (until then both keep their
// states without a window). Call once at start-up on the GUI thread, after the QApplication and the
// main executor exist.
void installPanels();

}  // namespace quorvel
