#pragma once

// A desktop for the dictation indicator: screens and a pointer set by the test, and a record of
// every panel made, with its frame, whether it takes the mouse, and whether it was ordered out.

#include <memory>
#include <vector>

#include "dictation/IndicatorDesktop.h"

namespace quorvel {

class FakeIndicatorDesktop final : public IndicatorDesktop {
public:
    struct PanelRecord {
        Rect frame;
        bool ignoresMouse = false;
        bool orderedOut = false;
        int mouseChanges = 0;
    };

    std::vector<Screen> screenList{{{0, 0, 1280, 800}, {0, 0, 1280, 760}, true}};
    Point pointer{100, 100};
    bool reducesMotion = false;
    std::vector<std::shared_ptr<PanelRecord>> panels;

    Point mouseLocation() override { return pointer; }
    std::vector<Screen> screens() override { return screenList; }
    bool reduceMotion() override { return reducesMotion; }
    std::unique_ptr<IndicatorPanel> makePanel(Rect frame) override {
        auto record = std::make_shared<PanelRecord>();
        record->frame = frame;
        panels.push_back(record);
        return std::make_unique<Panel>(record);
    }

    // The panels made and not yet ordered out.
    int openPanels() const {
        int n = 0;
        for (const auto& p : panels) n += p->orderedOut ? 0 : 1;
        return n;
    }

private:
    class Panel final : public IndicatorPanel {
    public:
        explicit Panel(std::shared_ptr<PanelRecord> record) : record_(std::move(record)) {}
        void setIgnoresMouseEvents(bool ignores) override {
            record_->ignoresMouse = ignores;
            ++record_->mouseChanges;
        }
        void orderOut() override { record_->orderedOut = true; }

    private:
        std::shared_ptr<PanelRecord> record_;
    };
};

}  // namespace quorvel
