// A Qt 6 window with one focused line edit, for desktop tests. It writes the text to --out on
// every change (write and rename), and creates "<out>.ready" once it can take keys.
//   --text T   initial text     --caret N   cursor position in UTF-16 units (default: end)
//   --own-clipboard PLAIN HTML   put plain text and HTML on the clipboard and keep it
//   --alt-shortcuts   a menu bar with the mnemonic Alt+H and shortcuts on Alt+A..Z; every one
//              that fires, a menu that opens and the edit losing the focus are appended to
//              "<out>.shortcuts", one line each
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QTimer>
#include <QMimeData>
#include <QSaveFile>
#include <QVBoxLayout>
#include <QWindow>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QString out, text, title = "qt-text-target", plain, html;
    int caret = -1;
    bool ownClipboard = false;
    bool altShortcuts = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--out" && i + 1 < args.size()) out = args[++i];
        else if (args[i] == "--text" && i + 1 < args.size()) text = args[++i];
        else if (args[i] == "--caret" && i + 1 < args.size()) caret = args[++i].toInt();
        else if (args[i] == "--title" && i + 1 < args.size()) title = args[++i];
        else if (args[i] == "--alt-shortcuts") altShortcuts = true;
        else if (args[i] == "--own-clipboard" && i + 2 < args.size()) {
            ownClipboard = true;
            plain = args[++i];
            html = args[++i];
        }
    }
    QWidget window;
    window.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&window);
    auto* edit = new QLineEdit(text);
    edit->setMaxLength(1 << 30);
    layout->addWidget(edit);
    auto writeOut = [&] {
        if (out.isEmpty()) return;
        QSaveFile f(out);
        if (f.open(QIODevice::WriteOnly)) {
            f.write(edit->text().toUtf8());
            f.commit();
        }
    };
    QObject::connect(edit, &QLineEdit::textChanged, writeOut);
    auto logShortcut = [&](const QString& what) {
        QFile f(out + ".shortcuts");
        if (f.open(QIODevice::Append)) f.write((what + "\n").toUtf8());
    };
    if (altShortcuts) {
        auto* bar = new QMenuBar(&window);
        layout->setMenuBar(bar);
        QMenu* menu = bar->addMenu("&Hello");
        menu->addAction("&World");
        QObject::connect(menu, &QMenu::aboutToShow, [&] { logShortcut("menu"); });
        for (char c = 'A'; c <= 'Z'; ++c) {
            if (c == 'H') continue;
            const QString name = QString("Alt+%1").arg(QChar(c));
            auto* shortcut = new QShortcut(QKeySequence(name), &window);
            QObject::connect(shortcut, &QShortcut::activated, [&, name] { logShortcut(name); });
        }
        // A key grab takes the focus away for a moment; only a focus that stays away counts.
        QObject::connect(&app, &QApplication::focusChanged, [&](QWidget* from, QWidget*) {
            if (from != edit) return;
            QTimer::singleShot(300, [&] {
                if (!edit->hasFocus()) logShortcut("focus left the edit");
            });
        });
    }
    // "<out>.ready" appears once the window is active and the edit has the keyboard focus.
    bool ready = false;
    auto checkReady = [&] {
        if (ready || out.isEmpty() || !window.isActiveWindow() || !edit->hasFocus()) return;
        ready = true;
        QFile f(out + ".ready");
        f.open(QIODevice::WriteOnly);
    };
    QObject::connect(&app, &QApplication::focusChanged, checkReady);
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, checkReady);
    window.resize(600, 80);
    window.show();
    window.activateWindow();
    edit->setFocus();
    if (caret >= 0) edit->setCursorPosition(caret);
    if (ownClipboard) {
        auto* data = new QMimeData;
        data->setData("text/plain", plain.toUtf8());
        data->setData("text/html", html.toUtf8());
        QGuiApplication::clipboard()->setMimeData(data);
    }
    writeOut();
    checkReady();
    return app.exec();
}
