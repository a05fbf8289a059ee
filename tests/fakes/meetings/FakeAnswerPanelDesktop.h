#pragma once

// A desktop for the answer panel: screens and a pointer set by the test, cards whose natural size the
// test chooses, and a record of every window made.

#include <functional>
#include <memory>
#include <vector>

#include "meetings/AnswerPanelDesktop.h"

namespace quorvel {

class FakeAnswerPanelDesktop final : public AnswerPanelDesktop {
public:
    struct WindowRecord {
        std::vector<AnswerPanelContent> contents;  // every content set, in order
        std::function<void()> answerLast;
        Rect frame;
        bool orderedOut = false;
    };

    std::vector<Screen> screenList{{{0, 0, 1280, 800}, {0, 0, 1280, 760}, true}};
    Point pointer{100, 100};
    // The card's natural size for a content.
    std::function<Size(const AnswerPanelContent&)> cardSize = [](const AnswerPanelContent& c) {
        return Size{476, c.kind == AnswerPanelContent::Kind::listening ? 60.0 : 140.0};
    };
    std::vector<std::shared_ptr<WindowRecord>> windows;

    Point mouseLocation() override { return pointer; }
    std::vector<Screen> screens() override { return screenList; }
    std::unique_ptr<AnswerPanelWindow> makePanel() override {
        auto record = std::make_shared<WindowRecord>();
        record->contents.push_back(AnswerPanelContent::listening());
        windows.push_back(record);
        return std::make_unique<Window>(record, this);
    }

private:
    class Window final : public AnswerPanelWindow {
    public:
        Window(std::shared_ptr<WindowRecord> record, FakeAnswerPanelDesktop* desktop)
            : record_(std::move(record)), desktop_(desktop) {}
        void setContent(const AnswerPanelContent& content, std::function<void()> answerLast) override {
            record_->contents.push_back(content);
            record_->answerLast = std::move(answerLast);
        }
        Size fittingSize() override { return desktop_->cardSize(record_->contents.back()); }
        void setFrame(Rect frame) override { record_->frame = frame; }
        void orderOut() override { record_->orderedOut = true; }

    private:
        std::shared_ptr<WindowRecord> record_;
        FakeAnswerPanelDesktop* desktop_;
    };
};

}  // namespace quorvel
