#include "app/meetings/LevelMeter.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVariantAnimation>
#include <algorithm>

namespace quorvel {

namespace {

// The meter is one accessible element with a label and a value; its title label is not read on its own.
class LevelMeterAccessible final : public QAccessibleWidget {
public:
    explicit LevelMeterAccessible(LevelMeter* meter) : QAccessibleWidget(meter, QAccessible::ProgressBar) {}
    QString text(QAccessible::Text t) const override {
        auto* meter = static_cast<LevelMeter*>(widget());
        if (t == QAccessible::Name) return meter->accessibleLabel();
        if (t == QAccessible::Value) return meter->accessibleValue();
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
};

QAccessibleInterface* levelMeterFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("quorvel::LevelMeter") && object && object->isWidgetType())
        return new LevelMeterAccessible(static_cast<LevelMeter*>(object));
    return nullptr;
}

// Layout of the row: title, 6 pt, track.
constexpr int kGap = 6;

}  // namespace

int levelPercent(float level) {
    float clamped = std::clamp(level, 0.0f, 1.0f);
    return static_cast<int>(clamped * 100.0f);
}

LevelMeter::LevelMeter(const QString& title, QWidget* parent) : QWidget(parent), title_(title) {
    static bool factoryInstalled = [] {
        QAccessible::installFactory(levelMeterFactory);
        return true;
    }();
    (void)factoryInstalled;
    setObjectName(title + " meter");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, kTrackWidth + kGap, 0);
    row->setSpacing(kGap);
    titleLabel_ = new QLabel(title);
    QFont caption = titleLabel_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    titleLabel_->setFont(caption);
    titleLabel_->setForegroundRole(QPalette::PlaceholderText);
    row->addWidget(titleLabel_);
    setMinimumHeight(std::max(kTrackHeight, titleLabel_->sizeHint().height()));

    animation_ = new QVariantAnimation(this);
    animation_->setDuration(100);
    animation_->setEasingCurve(QEasingCurve::Linear);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        shown_ = v.toReal();
        update();
    });
}

void LevelMeter::setLevel(float level) {
    if (level == level_) return;
    level_ = level;
    animation_->stop();
    animation_->setStartValue(shown_);
    animation_->setEndValue(static_cast<qreal>(std::clamp(level, 0.0f, 1.0f)));
    animation_->start();
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(this, accessibleValue());
        QAccessible::updateAccessibility(&event);
    }
}

qreal LevelMeter::fillWidth() const { return std::clamp(level_, 0.0f, 1.0f) * kTrackWidth; }

QString LevelMeter::accessibleLabel() const { return title_ + " level"; }

QString LevelMeter::accessibleValue() const { return QString::number(levelPercent(level_)) + " percent"; }

void LevelMeter::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF track(width() - kTrackWidth, (height() - kTrackHeight) / 2.0, kTrackWidth, kTrackHeight);
    QColor trackColor = palette().color(QPalette::PlaceholderText);
    trackColor.setAlphaF(0.25);
    p.setPen(Qt::NoPen);
    p.setBrush(trackColor);
    p.drawRoundedRect(track, kTrackHeight / 2.0, kTrackHeight / 2.0);
    qreal fill = shown_ * kTrackWidth;
    if (fill > 0) {
        p.setBrush(QColor(52, 199, 89));
        QRectF bar(track.left(), track.top(), fill, kTrackHeight);
        p.drawRoundedRect(bar, std::min(fill, qreal(kTrackHeight)) / 2.0, kTrackHeight / 2.0);
    }
}

}  // namespace quorvel
