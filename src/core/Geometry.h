#pragma once

#include <optional>
#include <vector>

namespace quorvel {

// Desktop coordinates in logical pixels, y growing downwards (as X11 and Qt count them).
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double left() const { return x; }
    double top() const { return y; }
    double right() const { return x + width; }
    double bottom() const { return y + height; }
    double midX() const { return x + width / 2; }
    // Half-open on the right and bottom, so two screens side by side never both hold a point.
    bool contains(Point p) const { return p.x >= x && p.x < right() && p.y >= y && p.y < bottom(); }
    bool operator==(const Rect&) const = default;
};

// One monitor of the desktop.
struct Screen {
    Rect frame;
    Rect visibleFrame;  // without panels and docks (the work area)
    bool isMain = false;
};

// The first screen, in list order, whose frame holds `pointer`; else the main screen (else the first);
// none without screens.
inline std::optional<Screen> screenContaining(Point pointer, const std::vector<Screen>& screens) {
    for (const auto& screen : screens)
        if (screen.frame.contains(pointer)) return screen;
    for (const auto& screen : screens)
        if (screen.isMain) return screen;
    if (!screens.empty()) return screens.front();
    return std::nullopt;
}

}  // namespace quorvel
