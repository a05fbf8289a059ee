#include "settings/MLXProviderSettings.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "ai/SettingsManager.h"
#include "core/SettingsStore.h"
#include "settings/SettingsForm.h"

namespace quorvel {

namespace {

using Status = MLXProviderController::Status;

QString q(const std::string& text) { return QString::fromStdString(text); }

QLabel* text(const QString& value, QWidget* parent) { return SettingsForm::explanation(value, parent); }

QLabel* redText(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setStyleSheet("color: #d0312d;");
    label->hide();
    return label;
}

// One page of the status area: a text, a flexible space and an optional button.
QWidget* statusPage(QWidget* parent, QWidget* lead, const QString& button, const char* buttonName,
                    std::function<void()> action) {
    auto* page = new QWidget(parent);
    auto* row = new QHBoxLayout(page);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(lead);
    row->addStretch(1);
    if (!button.isEmpty()) {
        // "&" would make the next letter a mnemonic and vanish from the label.
        auto* push = new QPushButton(QString(button).replace('&', "&&"), page);
        push->setObjectName(buttonName);
        QObject::connect(push, &QPushButton::clicked, page, std::move(action));
        row->addWidget(push);
    }
    return page;
}

}  // namespace

QString MLXProviderSettings::byteCount(int64_t bytes) {
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

MLXProviderSettings::MLXProviderSettings(std::shared_ptr<MLXProviderController> controller, QWidget* parent)
    : QWidget(parent), controller_(controller ? std::move(controller) : MLXProviderController::make()) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 0);

    // The model row.
    auto* form = new QFormLayout;
    picker_ = new QComboBox(this);
    picker_->setObjectName("mlxModel");
    for (const auto& info : SettingsManager::mlxModels()) {
        picker_->addItem(q(MLXProviderController::pickerTitle(info.id)), q(info.id));
    }
    connect(picker_, &QComboBox::activated, this,
            [this](int index) { controller_->select(picker_->itemData(index).toString().toStdString()); });
    form->addRow("Model:", picker_);
    column->addLayout(form);
    detail_ = text("", this);
    detail_->setObjectName("mlxDetail");
    column->addWidget(detail_);

    status_ = new QStackedWidget(this);
    status_->setObjectName("mlxStatus");
    {
        auto* loading = new QWidget(status_);
        auto* row = new QHBoxLayout(loading);
        row->setContentsMargins(0, 0, 0, 0);
        auto* spinner = new QProgressBar(loading);
        spinner->setRange(0, 0);
        spinner->setMaximumWidth(40);
        spinner->setMaximumHeight(10);
        spinner->setTextVisible(false);
        row->addWidget(spinner);
        row->addWidget(text("Loading model\u2026", loading));
        row->addStretch(1);
        status_->addWidget(loading);  // Status::loading

        auto* downloading = new QWidget(status_);
        auto* stack = new QVBoxLayout(downloading);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(6);
        progressLabel_ = text("", downloading);
        progressLabel_->setObjectName("mlxProgressLabel");
        progress_ = new QProgressBar(downloading);
        progress_->setObjectName("mlxProgress");
        progress_->setRange(0, 10000);
        progress_->setTextVisible(false);
        stack->addWidget(progressLabel_);
        stack->addWidget(progress_);
        stack->addWidget(
            text("This may take a few minutes. Please keep this window open until it finishes.", downloading));
        status_->addWidget(downloading);  // Status::downloading

        auto* loadedLabel = new QLabel(status_);
        const QIcon check = QIcon::fromTheme("emblem-ok-symbolic", QIcon::fromTheme("dialog-ok"));
        loadedLabel->setText("Model loaded");
        loadedLabel->setStyleSheet("color: #1f9d3a;");
        auto* loadedLead = new QWidget(status_);
        auto* lead = new QHBoxLayout(loadedLead);
        lead->setContentsMargins(0, 0, 0, 0);
        if (!check.isNull()) {
            auto* symbol = new QLabel(loadedLead);
            symbol->setPixmap(check.pixmap(14, 14));
            lead->addWidget(symbol);
        }
        lead->addWidget(loadedLabel);
        status_->addWidget(statusPage(status_, loadedLead, "Unload", "mlxUnload", [this] { controller_->unload(); }));
        status_->addWidget(
            statusPage(status_, text("Downloaded", status_), "Load Model", "mlxLoad", [this] { controller_->load(); }));
        status_->addWidget(statusPage(status_, text("Not downloaded yet", status_), "Download & Load", "mlxDownload",
                                      [this] { controller_->load(); }));
    }
    column->addWidget(status_);
    loadError_ = redText(this, "mlxLoadError");
    column->addWidget(loadError_);

    auto* explanation = text(
        "One model cleans up dictation and writes meeting notes. It runs locally on this computer's processor \u2014 "
        "no API key or internet needed after download. \u2605 = recommended.",
        this);
    explanation->setObjectName("mlxExplanation");
    column->addWidget(explanation);

    // The downloaded models, collapsed at first.
    listToggle_ = new QToolButton(this);
    listToggle_->setObjectName("mlxDownloadedToggle");
    listToggle_->setCheckable(true);
    listToggle_->setChecked(false);
    listToggle_->setArrowType(Qt::RightArrow);
    listToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    listToggle_->setAutoRaise(true);
    column->addWidget(listToggle_);
    list_ = new QWidget(this);
    list_->setObjectName("mlxDownloadedList");
    listRows_ = new QVBoxLayout(list_);
    listRows_->setContentsMargins(16, 0, 0, 0);
    list_->hide();
    column->addWidget(list_);
    connect(listToggle_, &QToolButton::toggled, this, [this](bool open) {
        listToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        list_->setVisible(open);
    });
    deleteError_ = redText(this, "mlxDeleteError");
    column->addWidget(deleteError_);

    auto& c = *controller_;
    auto& loader = c.loader();
    auto row = [this] { showRow(); };
    subscriptions_.push_back(loader.isWorking.observe([this](bool) {
        showRow();
        showDownloaded();
    }));
    subscriptions_.push_back(loader.isModelCached.observe([row](bool) { row(); }));
    subscriptions_.push_back(loader.downloadProgress.observe([row](double) { row(); }));
    subscriptions_.push_back(loader.errorMessage.observe([row](const auto&) { row(); }));
    subscriptions_.push_back(c.isModelLoaded.observe([row](bool) { row(); }));
    subscriptions_.push_back(c.downloaded.observe([this](const auto&) { showDownloaded(); }));
    subscriptions_.push_back(c.deleteError.observe([this](const auto&) { showDownloaded(); }));
    subscriptions_.push_back(c.pendingDelete.observe([this](const auto& pending) {
        if (pending) confirmDelete();
    }));
    subscriptions_.push_back(SettingsStore::shared()->observe(SettingsKeys::mlxModel, guard_.whileAlive([this] {
        showRow();
        showDownloaded();
    })));
    showRow();
    showDownloaded();
}

MLXProviderSettings::~MLXProviderSettings() {
    subscriptions_.clear();
    if (shown_) controller_->handleDisappear();
}

void MLXProviderSettings::showRow() {
    const auto& c = *controller_;
    const std::string selection = c.selection();
    const int index = picker_->findData(q(selection));
    picker_->setCurrentIndex(index);
    picker_->setEnabled(!c.loader().isWorking.get());
    const auto* info = [&]() -> const SettingsManager::MLXModelInfo* {
        for (const auto& entry : SettingsManager::mlxModels())
            if (entry.id == selection) return &entry;
        return nullptr;
    }();
    detail_->setVisible(info != nullptr);
    if (info) detail_->setText(q(info->detail));

    const Status status = c.status();
    status_->setCurrentIndex(static_cast<int>(status));
    const double fraction = c.loader().downloadProgress.get();
    progress_->setValue(static_cast<int>(fraction * 10000));
    progressLabel_->setText(QString("Downloading model\u2026 %1%").arg(MLXProviderController::percent(fraction)));
    const auto& error = c.loader().errorMessage.get();
    loadError_->setVisible(error.has_value());
    loadError_->setText(error ? q(*error) : QString());
}

void MLXProviderSettings::showDownloaded() {
    const auto& c = *controller_;
    const auto& models = c.downloaded.get();
    while (auto* item = listRows_->takeAt(0)) {
        if (auto* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    listToggle_->setVisible(!models.empty());
    list_->setVisible(!models.empty() && listToggle_->isChecked());
    listToggle_->setText(
        QString("Downloaded models \u2014 %1, %2 on disk").arg(models.size()).arg(byteCount(c.totalBytes())));
    for (const auto& model : models) {
        auto* row = new QWidget(list_);
        row->setObjectName(q("downloaded-" + model.id));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        auto* names = new QVBoxLayout;
        names->setSpacing(1);
        names->addWidget(new QLabel(q(model.name), row));
        const std::string subtitle = c.subtitle(model);
        if (!subtitle.empty()) {
            auto* sub = text(q(subtitle), row);
            sub->setObjectName("subtitle");
            names->addWidget(sub);
        }
        line->addLayout(names);
        line->addStretch(1);
        auto* size = text(byteCount(model.sizeBytes), row);
        size->setObjectName("size");
        line->addWidget(size);
        auto* trash = new QToolButton(row);
        trash->setObjectName("trash");
        trash->setIcon(QIcon::fromTheme("user-trash", QIcon::fromTheme("edit-delete")));
        if (trash->icon().isNull()) trash->setText("Delete");
        trash->setAutoRaise(true);
        trash->setEnabled(c.canDelete(model));
        trash->setToolTip(q(c.deleteHelp(model)));
        trash->setAccessibleName(q("Delete " + model.name));
        trash->setAccessibleDescription("Removes the downloaded weights from this computer");
        connect(trash, &QToolButton::clicked, this, [this, model] { controller_->requestDelete(model); });
        line->addWidget(trash);
        listRows_->addWidget(row);
    }
    const auto& error = c.deleteError.get();
    deleteError_->setVisible(error.has_value());
    deleteError_->setText(error ? q(*error) : QString());
}

void MLXProviderSettings::confirmDelete() {
    const auto pending = controller_->pendingDelete.get();
    if (!pending || confirmation_) return;
    const QString name = q(pending->name);
    confirmation_ = new QMessageBox(QMessageBox::Warning, "Delete " + name + "?", "Delete " + name + "?",
                                    QMessageBox::NoButton, this);
    confirmation_->setObjectName("mlxDeleteConfirmation");
    confirmation_->setInformativeText("This removes the downloaded weights from this computer. You can download " +
                                      name + " again anytime.");
    auto* remove =
        confirmation_->addButton("Delete (" + byteCount(pending->sizeBytes) + ")", QMessageBox::DestructiveRole);
    remove->setObjectName("confirmDelete");
    confirmation_->addButton("Cancel", QMessageBox::RejectRole)->setObjectName("cancelDelete");
    connect(confirmation_, &QMessageBox::finished, this, [this, remove] {
        auto* box = std::exchange(confirmation_, nullptr);
        const bool confirmed = box->clickedButton() == remove;
        const auto model = controller_->pendingDelete.get();
        controller_->cancelDelete();
        if (confirmed && model) controller_->remove(*model);
        box->deleteLater();
    });
    confirmation_->open();
}

void MLXProviderSettings::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shown_) return;
    shown_ = true;
    controller_->appeared();
}

void MLXProviderSettings::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!shown_) return;
    shown_ = false;
    controller_->handleDisappear();
}

}  // namespace quorvel
