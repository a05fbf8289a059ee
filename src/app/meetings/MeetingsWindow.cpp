/*
 * Joins a list of meetings on the left to a detail area on the right that holds a placeholder, the
 * live transcript or a stored meeting's page. Changes in the store, recorder, processor and
 * settings arrive through subscriptions, and clicks through the list's selection model. The chosen
 * id lives in selection_; syncListSelection carries it to the list and updateDetail to the detail
 * area. While syncing_ is set, selection changes made by the code are not written back to
 * selection_.
 */
#include "app/meetings/MeetingsWindow.h"

#include <QItemSelectionModel>
#include <QListView>
#include <QSplitter>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QToolBar>

#include "app/meetings/EmptyStateView.h"
#include "app/meetings/LiveTranscriptPane.h"
#include "app/meetings/MeetingContextButton.h"
#include "app/meetings/MeetingListModel.h"
#include "app/meetings/MeetingPage.h"
#include "app/meetings/MeetingRowDelegate.h"
#include "app/meetings/RecordControl.h"
#include "core/SettingsStore.h"
#include "meetings/MeetingStore.h"

namespace quorvel {

MeetingsWindow::MeetingsWindow(QWidget* parent) : MeetingsWindow(MeetingsWindowServices::shared(), parent) {}

MeetingsWindow::MeetingsWindow(MeetingsWindowServices services, QWidget* parent)
    : QMainWindow(parent), services_(std::move(services)) {
    setWindowTitle("Meetings");
    setMinimumSize(760, 480);
    resize(960, 620);

    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->setChildrenCollapsible(false);

    auto* sidebar = new QWidget;
    sidebar->setMinimumWidth(220);
    listStack_ = new QStackedLayout(sidebar);
    // Both widgets lie over each other; meetingsChanged picks the one in front and hides the
    // placeholder once the list has rows.
    listStack_->setStackingMode(QStackedLayout::StackAll);
    model_ = new MeetingListModel(this);
    list_ = new QListView;
    list_->setObjectName("meetingList");
    list_->setModel(model_);
    list_->setItemDelegate(new MeetingRowDelegate(list_));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setUniformItemSizes(true);
    listPlaceholder_ = new EmptyStateView("No Meetings Yet", "waveform", "Start a recording when your call begins.");
    listPlaceholder_->setAttribute(Qt::WA_TransparentForMouseEvents);
    listStack_->addWidget(listPlaceholder_);
    listStack_->addWidget(list_);
    splitter->addWidget(sidebar);

    detailStack_ = new QStackedWidget;
    detailPlaceholder_ = new EmptyStateView("No Meeting Selected", "text.bubble");
    detailStack_->addWidget(detailPlaceholder_);
    splitter->addWidget(detailStack_);
    // Extra width goes to the detail side, while the sidebar keeps its own.
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({250, 710});
    setCentralWidget(splitter);

    buildToolbar();

    auto& recorder = *services_.recorder;
    // The model is filled from the current values before the selection handler is connected, so
    // filling it cannot be taken for a choice by the user.
    model_->setMeetings(services_.store->meetings.get());
    model_->setLiveMeetingID(recorder.meetingID.get());
    model_->setProgress(services_.processor->progress.get());
    meetingsChanged();

    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (syncing_) return;
        auto rows = list_->selectionModel()->selectedRows();
        if (rows.isEmpty()) {
            selection_.reset();
        } else {
            selection_ = rows.first().data(MeetingListModel::IdRole).toString().toStdString();
        }
        updateDetail();
    });

    subscriptions_.push_back(services_.store->meetings.observe([this](const auto&) { meetingsChanged(); }));
    subscriptions_.push_back(recorder.meetingID.observe([this](const std::optional<std::string>& id) {
        model_->setLiveMeetingID(id);
        // A new recording is selected so its live transcript comes up without a click.
        if (id) {
            selection_ = id;
            syncListSelection();
        }
        // When the id empties at the end of a recording, selection_ still holds it, so this swaps
        // the live pane for the stored meeting's page.
        updateDetail();
    }));
    subscriptions_.push_back(services_.processor->progress.observe([this](const auto& progress) {
        model_->setProgress(progress);
        if (page_) page_->progressChanged();
    }));
    subscriptions_.push_back(recorder.state.observe([this](const RecorderState&) { updateContextButton(); }));
    if (services_.settings) {
        subscriptions_.push_back(
            services_.settings->observe("liveAnswersEnabled", guard_.whileAlive([this] { updateContextButton(); })));
        subscriptions_.push_back(
            services_.settings->observe("aiProvider", guard_.whileAlive([this] { updateContextButton(); })));
    }
    // A toolbar action starts out visible, so this first call is what hides the button when no
    // recording is running.
    updateContextButton();
    updateDetail();
}

// The callbacks capture this, so they are dropped while the members they use still exist.
MeetingsWindow::~MeetingsWindow() { subscriptions_.clear(); }

void MeetingsWindow::buildToolbar() {
    auto* toolbar = addToolBar("Meetings");
    toolbar->setObjectName("meetingsToolbar");
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->toggleViewAction()->setVisible(false);
    auto* spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    contextButton_ = new MeetingContextButton(*services_.recorder);
    // A widget in a toolbar is shown and hidden through the action that addWidget returns, not
    // through the widget itself.
    contextAction_ = toolbar->addWidget(contextButton_);
    recordControl_ = new RecordControl(*services_.recorder);
    toolbar->addWidget(recordControl_);
}

bool MeetingsWindow::contextButtonShown() const { return contextAction_->isVisible(); }

void MeetingsWindow::updateContextButton() {
    bool recording = services_.recorder->state->kind == RecorderState::Kind::recording;
    bool liveAnswers = services_.settings && services_.settings->boolValue("liveAnswersEnabled").value_or(false);
    // A plain comparison of the stored text, as the toolbar has always done.
    std::string provider =
        services_.settings ? services_.settings->stringValue("aiProvider").value_or("On-Device") : "On-Device";
    // Without a settings store, or with liveAnswersEnabled unset, the button stays hidden. An
    // unset provider counts as On-Device, which hides it too.
    bool show = recording && liveAnswers && provider != "On-Device";
    // A settings change during a recording runs this again; leaving early when nothing changes
    // keeps the text being edited from being reloaded.
    if (show == contextAction_->isVisible()) return;
    // Shown anew: the text being edited starts again from the recorder's briefing.
    if (show) contextButton_->takeTextFromRecorder();
    contextAction_->setVisible(show);
}

// An id the list does not have is kept: the list shows no selection and the detail area the
// placeholder, unless the id is the live one. Once the store lists that meeting, meetingsChanged
// selects it.
void MeetingsWindow::select(const std::optional<std::string>& id) {
    selection_ = id;
    syncListSelection();
    updateDetail();
}

void MeetingsWindow::meetingsChanged() {
    // The view moves its selection when the selected row goes away; that is not the user choosing.
    syncing_ = true;
    model_->setMeetings(services_.store->meetings.get());
    // Cleared before syncListSelection, which sets and clears the same flag itself. It is a plain
    // flag and not a counter, so a nested use would end the outer guard early.
    syncing_ = false;
    listStack_->setCurrentWidget(model_->rowCount() == 0 ? static_cast<QWidget*>(listPlaceholder_) : list_);
    listPlaceholder_->setVisible(model_->rowCount() == 0);
    syncListSelection();
    updateDetail();
}

void MeetingsWindow::syncListSelection() {
    syncing_ = true;
    int row = selection_ ? model_->rowOf(*selection_) : -1;
    auto* selectionModel = list_->selectionModel();
    if (row < 0) {
        selectionModel->clearSelection();
    } else {
        QModelIndex index = model_->index(row);
        // An already selected row is left alone, but the scroll below still runs, so a change in
        // the store brings the selected row back into view.
        if (!selectionModel->isSelected(index)) {
            selectionModel->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        }
        list_->scrollTo(index);
    }
    syncing_ = false;
}

// Read from the widget in front, not from a stored mode, so it cannot disagree with what is
// displayed.
MeetingsWindow::Detail MeetingsWindow::detail() const {
    QWidget* shown = detailStack_->currentWidget();
    if (livePane_ && shown == livePane_) return Detail::live;
    if (page_ && shown == page_) return Detail::page;
    return Detail::placeholder;
}

void MeetingsWindow::updateDetail() {
    const auto& liveID = services_.recorder->meetingID.get();
    // The live pane is chosen by the id alone: the store need not list the meeting.
    if (selection_ && liveID && *selection_ == *liveID) {
        if (!livePane_) {
            livePane_ = new LiveTranscriptPane(*services_.recorder, services_.now);
            detailStack_->addWidget(livePane_);
        }
        detailStack_->setCurrentWidget(livePane_);
        if (page_) {
            // Deletion waits for the event loop, so a call that began inside the page can still
            // return into it. Removing a widget from the stack does not delete it, and the pointer
            // is cleared because later calls test it to decide whether a page exists.
            page_->deleteLater();
            detailStack_->removeWidget(page_);
            page_ = nullptr;
        }
        return;
    }
    if (livePane_) {
        detailStack_->removeWidget(livePane_);
        livePane_->deleteLater();
        livePane_ = nullptr;
    }
    // Looked up again on each call, so a meeting deleted from the store comes back empty and its
    // page gives way to the placeholder.
    std::optional<Meeting> meeting = selection_ ? services_.store->meeting(*selection_) : std::nullopt;
    if (!meeting) {
        if (page_) {
            detailStack_->removeWidget(page_);
            page_->deleteLater();
            page_ = nullptr;
        }
        detailStack_->setCurrentWidget(detailPlaceholder_);
        return;
    }
    // Another meeting gets a fresh page; the same meeting keeps its page and is handed the current value.
    if (page_ && page_->meetingID() != meeting->id) {
        detailStack_->removeWidget(page_);
        page_->deleteLater();
        page_ = nullptr;
    }
    if (!page_) {
        // The page keeps a reference to the services, not a copy, so it has to be given the
        // window's own member; a temporary would leave it dangling.
        page_ = new MeetingPage(*meeting, services_);
        detailStack_->addWidget(page_);
    } else {
        page_->setMeeting(*meeting);
    }
    detailStack_->setCurrentWidget(page_);
}

}  // namespace quorvel
