#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace quorvel {

// Every way of quitting goes through here: the menu, Ctrl+Q, SIGTERM and SIGINT (through a self-pipe, so
// the handler itself does nothing but write a byte), and the end of the desktop session. `shouldTerminate`
// answers at once (true) or later, by calling the reply it was given; then the event loop ends.
class QuitRouter final : public QObject {
    Q_OBJECT
public:
    // Returns true to quit now; false means `reply` will be called when quitting may go on.
    using ShouldTerminate = std::function<bool(std::function<void()> reply)>;

    explicit QuitRouter(ShouldTerminate shouldTerminate, QObject* parent = nullptr);
    ~QuitRouter() override;

    void requestQuit();
    bool isQuitting() const { return waiting_ || done_; }
    // Catches SIGTERM and SIGINT from the first moment of the process; they are acted on once a router
    // runs installSignalHandlers(). Safe to call before the application object exists.
    static void catchTerminationSignals();
    // Routes the caught signals to requestQuit (once per process).
    void installSignalHandlers();

signals:
    void quitting();

private:
    void finish();

    ShouldTerminate shouldTerminate_;
    std::unique_ptr<QSocketNotifier> signalNotifier_;
    bool waiting_ = false;
    bool done_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorvel
