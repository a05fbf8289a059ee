#pragma once

#include <QWidget>
#include <memory>
#include <vector>

#include "core/Observable.h"
#include "core/OwnerThread.h"
#include "settings/MLXProviderController.h"

class QComboBox;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace quorvel {

// The on-device model section of the AI tab: the model row (picker, status, load and unload), the
// explanation, and the collapsible list of downloaded models with delete. A thin view over
// MLXProviderController and the shared load controller.
class MLXProviderSettings final : public QWidget {
    Q_OBJECT
public:
    explicit MLXProviderSettings(std::shared_ptr<MLXProviderController> controller = nullptr,
                                 QWidget* parent = nullptr);
    ~MLXProviderSettings() override;

    MLXProviderController& controller() const { return *controller_; }
    // The open delete confirmation, if any.
    QMessageBox* confirmation() const { return confirmation_; }

    // Sizes as the section writes them: decimal units.
    static QString byteCount(int64_t bytes);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void showRow();
    void showDownloaded();
    void confirmDelete();

    std::shared_ptr<MLXProviderController> controller_;
    QComboBox* picker_;
    QLabel* detail_;
    QStackedWidget* status_;
    QProgressBar* progress_;
    QLabel* progressLabel_;
    QLabel* loadError_;
    QToolButton* listToggle_;
    QWidget* list_;
    QVBoxLayout* listRows_;
    QLabel* deleteError_;
    QMessageBox* confirmation_ = nullptr;
    bool shown_ = false;
    std::vector<Subscription> subscriptions_;
    // Settings observers may run on any thread.
    OwnerThreadGuard guard_;
};

}  // namespace quorvel
