/*
 * Turns a symbol name into an icon by looking it up in a fixed table and trying up to three
 * sources. The desktop theme comes first, then a drawn dot for entries with a colour, then the
 * widget style's standard pixmap.
 */
#include "app/meetings/SymbolIcon.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <map>
#include <string>

namespace quorvel {

namespace {

struct Symbol {
    const char* theme;
    QStyle::StandardPixmap standard;
    QColor drawn;  // invalid: use the style's pixmap
};

// Built on the first call and shared afterwards. The transparent comparator std::less<> lets
// find() take a string_view without making a std::string.
const std::map<std::string, Symbol, std::less<>>& symbols() {
    static const std::map<std::string, Symbol, std::less<>> table{
        {"record.circle", {"media-record", QStyle::SP_MediaPlay, QColor(220, 40, 40)}},
        {"stop.circle.fill", {"media-playback-stop", QStyle::SP_MediaStop, {}}},
        {"gearshape.2", {"emblem-system", QStyle::SP_BrowserReload, {}}},
        {"exclamationmark.triangle", {"dialog-warning", QStyle::SP_MessageBoxWarning, {}}},
        {"exclamationmark.circle", {"dialog-information", QStyle::SP_MessageBoxInformation, {}}},
        {"speaker.slash", {"audio-volume-muted", QStyle::SP_MediaVolumeMuted, {}}},
        {"doc.text", {"text-x-generic", QStyle::SP_FileIcon, {}}},
        {"doc.text.fill", {"document-edit", QStyle::SP_FileDialogContentsView, {}}},
        {"doc.on.doc", {"edit-copy", QStyle::SP_FileLinkIcon, {}}},
        {"folder", {"folder-open", QStyle::SP_DirOpenIcon, {}}},
        {"arrow.clockwise", {"view-refresh", QStyle::SP_BrowserReload, {}}},
        {"trash", {"user-trash", QStyle::SP_TrashIcon, {}}},
        {"ellipsis.circle", {"open-menu", QStyle::SP_ToolBarHorizontalExtensionButton, {}}},
        {"square", {"checkbox", QStyle::SP_DialogCancelButton, {}}},
        {"checkmark.square", {"checkbox-checked", QStyle::SP_DialogApplyButton, {}}},
        {"waveform", {"audio-input-microphone", QStyle::SP_MediaVolume, {}}},
        {"waveform.slash", {"microphone-sensitivity-muted", QStyle::SP_MediaVolumeMuted, {}}},
        {"text.bubble", {"user-available", QStyle::SP_FileDialogDetailedView, {}}},
        {"sparkles", {"starred", QStyle::SP_FileDialogInfoView, {}}},
    };
    return table;
}

// The ring's 3-pixel stroke is centred on its outline, so it covers 1.5 to 30.5 of the 32 pixels
// and is not clipped. The same pen widens the inner dot from 12 to 15 pixels, leaving a gap of 4
// between them.
QIcon drawnDot(const QColor& color) {
    QPixmap pixmap(32, 32);
    // A new pixmap has undefined contents, so it has to be cleared before drawing.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 3));
    p.drawEllipse(QRectF(3, 3, 26, 26));
    p.setBrush(color);
    p.drawEllipse(QRectF(10, 10, 12, 12));
    return QIcon(pixmap);
}

}  // namespace

QIcon symbolIcon(std::string_view symbol) {
    auto it = symbols().find(symbol);
    // A name without a table entry gives a null icon, so a new symbol needs an entry first.
    if (it == symbols().end()) return {};
    QIcon themed = QIcon::fromTheme(it->second.theme);
    if (!themed.isNull()) return themed;
    if (it->second.drawn.isValid()) return drawnDot(it->second.drawn);
    return QApplication::style()->standardIcon(it->second.standard);
}

}  // namespace quorvel
