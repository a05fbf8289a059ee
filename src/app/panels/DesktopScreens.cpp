#include "app/panels/DesktopScreens.h"

#include <gio/gio.h>

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

namespace quorvel {

namespace {

Rect toRect(const QRect& r) { return {double(r.x()), double(r.y()), double(r.width()), double(r.height())}; }

}  // namespace

Point pointerLocation() {
    const QPoint p = QCursor::pos();
    return {double(p.x()), double(p.y())};
}

std::vector<Screen> desktopScreens() {
    std::vector<Screen> out;
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* screen : QGuiApplication::screens())
        out.push_back({toRect(screen->geometry()), toRect(screen->availableGeometry()), screen == primary});
    return out;
}

bool desktopReducesMotion() {
    // Looked up first: g_settings_new aborts the process for a schema that is not installed.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (!schema) return false;
    bool reduces = false;
    if (g_settings_schema_has_key(schema, "enable-animations")) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        reduces = !g_settings_get_boolean(settings, "enable-animations");
        g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
    return reduces;
}

}  // namespace quorvel
