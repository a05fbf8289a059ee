#pragma once

#include <chrono>
#include <optional>

#include "core/Geometry.h"
#include "core/async/Executor.h"
#include "meetings/AnswerPanelContent.h"
#include "meetings/AnswerPanelDesktop.h"

namespace quorvel {

// The floating card at the top of the screen that shows what live answers is doing. Live answers
// is its only user. Main thread only.
class AnswerPanel {
public:
    using Content = AnswerPanelContent;

    static constexpr Duration errorRevertDelay = std::chrono::seconds(4);
    static constexpr double topMargin = 8;  // between the top of the visible frame and the panel

    // Shows `content`, making the panel on the screen under the pointer when there is none. An error
    // returns to the remembered content after 4 s unless another show or hide comes first.
    static void show(const Content& content);
    // Removes the panel; the remembered content becomes listening. Harmless without a panel.
    static void hide();
    static bool isShown();

    // The card shown now; none without a panel.
    static std::optional<Content> content();
    // The last answer or listening card shown since the panel was last hidden: what an error reverts to.
    static Content rememberedContent();
    // The panel's frame (screen coordinates); meaningful while shown.
    static Rect frame();
    // Where a card of `size` goes: centred, `topMargin` below the top of the visible frame.
    static Rect frame(Size size, const Rect& visibleFrame);

    // Back to the initial state without any window (tests, between virtual clocks).
    static void reset();
};

}  // namespace quorvel
