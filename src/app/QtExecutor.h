#pragma once

#include <QObject>

#include "core/async/Executor.h"

namespace quorvel {

// The main executor on Qt's event loop: posted work runs in order on the GUI thread; posts from other threads
// are queued to it.
class QtExecutor final : public QObject, public Executor {
public:
    explicit QtExecutor(QObject* parent = nullptr);
    void post(std::function<void()> fn) override;
    void postAfter(Duration delay, std::function<void()> fn) override;
};

}  // namespace quorvel
