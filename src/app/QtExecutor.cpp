#include "app/QtExecutor.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <chrono>

namespace quorvel {

QtExecutor::QtExecutor(QObject* parent) : QObject(parent) {}

void QtExecutor::post(std::function<void()> fn) {
    QMetaObject::invokeMethod(
        this,
        [this, fn = std::move(fn)] {
            CurrentExecutorScope scope(this);
            fn();
        },
        Qt::QueuedConnection);
}

void QtExecutor::postAfter(Duration delay, std::function<void()> fn) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, Duration::zero())).count();
    auto arm = [this, ms, fn = std::move(fn)]() mutable {
        QTimer::singleShot(static_cast<int>(ms), Qt::PreciseTimer, this, [this, fn = std::move(fn)] {
            CurrentExecutorScope scope(this);
            fn();
        });
    };
    // Qt timers belong to the thread that starts them.
    if (QThread::currentThread() == thread()) arm();
    else QMetaObject::invokeMethod(this, std::move(arm), Qt::QueuedConnection);
}

}  // namespace quorvel
