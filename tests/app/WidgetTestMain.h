#pragma once

#include <gtest/gtest.h>

#include <QApplication>

namespace quorvel::testing {

// One QApplication on the offscreen platform for the whole test binary (widgets need no display).
class WidgetEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "widget-tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

private:
    QApplication* app_ = nullptr;
};

}  // namespace quorvel::testing
