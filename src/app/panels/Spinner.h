#pragma once

#include <QTimer>
#include <QWidget>

namespace quorvel {

// A small indeterminate progress indicator: an arc that turns while the widget is visible.
class Spinner final : public QWidget {
public:
    explicit Spinner(QWidget* parent = nullptr, int diameter = 14);
    QSize sizeHint() const override { return {diameter_, diameter_}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int diameter_;
    int angle_ = 0;
    QTimer timer_;
};

}  // namespace quorvel
