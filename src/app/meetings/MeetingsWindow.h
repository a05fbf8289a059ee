#pragma once

#include <QMainWindow>
#include <memory>
#include <optional>
#include <string>

#include "app/meetings/MeetingsWindowServices.h"
#include "core/Observable.h"
#include "core/OwnerThread.h"

class QAction;
class QListView;
class QStackedWidget;
class QStackedLayout;

namespace quorvel {

class EmptyStateView;
class LiveTranscriptPane;
class MeetingContextButton;
class MeetingListModel;
class MeetingPage;
class RecordControl;

// The Meetings window: the stored meetings on the left; on the right the live pane of the meeting being
// recorded, the page of the selected meeting, or a placeholder. The toolbar records and, while live
// answers can be given, edits the meeting's context. The window holds nothing but the selection: it follows
// the store, the recorder and the processor as they change.
//
// The application makes one with no arguments (the process-wide store, settings and the recorder, processor
// and file manager installed with installed<T>()), and a fresh one after the previous was closed.
class MeetingsWindow final : public QMainWindow {
public:
    explicit MeetingsWindow(QWidget* parent = nullptr);
    explicit MeetingsWindow(MeetingsWindowServices services, QWidget* parent = nullptr);
    ~MeetingsWindow() override;

    enum class Detail { placeholder, live, page };

    const std::optional<std::string>& selection() const { return selection_; }
    // As a click on the row of `id` (none: nothing chosen).
    void select(const std::optional<std::string>& id);
    Detail detail() const;

    QListView* list() const { return list_; }
    MeetingListModel* listModel() const { return model_; }
    EmptyStateView* listPlaceholder() const { return listPlaceholder_; }
    EmptyStateView* detailPlaceholder() const { return detailPlaceholder_; }
    LiveTranscriptPane* livePane() const { return livePane_; }
    MeetingPage* page() const { return page_; }
    RecordControl* recordControl() const { return recordControl_; }
    MeetingContextButton* contextButton() const { return contextButton_; }
    bool contextButtonShown() const;

private:
    void buildToolbar();
    void meetingsChanged();
    void syncListSelection();
    void updateDetail();
    void updateContextButton();

    MeetingsWindowServices services_;
    std::optional<std::string> selection_;
    bool syncing_ = false;

    MeetingListModel* model_;
    QListView* list_;
    QStackedLayout* listStack_;
    EmptyStateView* listPlaceholder_;
    QStackedWidget* detailStack_;
    EmptyStateView* detailPlaceholder_;
    LiveTranscriptPane* livePane_ = nullptr;
    MeetingPage* page_ = nullptr;
    RecordControl* recordControl_ = nullptr;
    MeetingContextButton* contextButton_ = nullptr;
    QAction* contextAction_ = nullptr;

    std::vector<Subscription> subscriptions_;
    // Settings observers may run on any thread.
    OwnerThreadGuard guard_;
};

}  // namespace quorvel
