#pragma once

#include <QWidget>

class QLabel;
class QVariantAnimation;

namespace quorvel {

// A titled input level: a 70×6 capsule track with a green fill of level × 70, animated linearly over 0.1 s.
// Announced as one element: "<title> level", "<⌊level × 100⌋> percent".
class LevelMeter final : public QWidget {
    Q_OBJECT

public:
    explicit LevelMeter(const QString& title, QWidget* parent = nullptr);

    void setLevel(float level);
    float level() const { return level_; }
    // Width of the green capsule once the animation has run.
    qreal fillWidth() const;
    QString accessibleLabel() const;
    QString accessibleValue() const;

    static constexpr int kTrackWidth = 70;
    static constexpr int kTrackHeight = 6;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
    QLabel* titleLabel_;
    float level_ = 0;
    qreal shown_ = 0;  // the animated level being drawn
    QVariantAnimation* animation_;
};

// The level as a whole percent, cut toward zero in single precision (0.42 → 42, 0.999 → 99).
int levelPercent(float level);

}  // namespace quorvel
