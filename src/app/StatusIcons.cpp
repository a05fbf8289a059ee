#include "app/StatusIcons.h"

#include <QPainter>
#include <QPixmap>

namespace quorvel::StatusIcons {

namespace {

QPixmap canvas(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

void drawWaveform(QPainter& p, int size, const QColor& ink) {
    const double unit = size / 32.0;
    p.setPen(QPen(ink, 3 * unit, Qt::SolidLine, Qt::RoundCap));
    const int heights[] = {8, 16, 24, 16, 8};
    for (int i = 0; i < 5; ++i) {
        double x = (6 + i * 5) * unit;
        double h = heights[i] * unit;
        p.drawLine(QPointF(x, size / 2.0 - h / 2), QPointF(x, size / 2.0 + h / 2));
    }
}

}  // namespace

QIcon waveform(const QColor& ink, bool badge) {
    QIcon icon;
    for (int size : {16, 22, 32, 64}) {
        QPixmap pixmap = canvas(size);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        drawWaveform(p, size, ink);
        if (badge) {
            // A dot of 6/22 of the icon in the top-right corner.
            double d = size * 6.0 / 22.0;
            p.setPen(Qt::NoPen);
            p.setBrush(kSystemOrange);
            p.drawEllipse(QRectF(size - d, 0, d, d));
        }
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QIcon recording() {
    QIcon icon;
    for (int size : {16, 22, 32, 64}) {
        QPixmap pixmap = canvas(size);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const double unit = size / 32.0;
        p.setPen(QPen(kSystemRed, 2.5 * unit));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(3 * unit, 3 * unit, 26 * unit, 26 * unit));
        p.setPen(Qt::NoPen);
        p.setBrush(kSystemRed);
        p.drawEllipse(QRectF(9 * unit, 9 * unit, 14 * unit, 14 * unit));
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QIcon forKind(StatusIconKind kind, const QColor& ink) {
    switch (kind) {
    case StatusIconKind::recording: return recording();
    case StatusIconKind::waveformWithBadge: return waveform(ink, true);
    case StatusIconKind::waveform: break;
    }
    return waveform(ink, false);
}

QIcon updateDot() {
    QPixmap pixmap = canvas(16);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kSystemOrange);
    p.drawEllipse(QRectF(4, 4, 8, 8));
    p.end();
    return QIcon(pixmap);
}

QIcon applicationIcon() { return waveform(QColor(40, 40, 40), false); }

}  // namespace quorvel::StatusIcons
