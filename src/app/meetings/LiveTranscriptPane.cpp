#include "app/meetings/LiveTranscriptPane.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/meetings/LevelMeter.h"
#include "app/meetings/LiveClock.h"
#include "app/meetings/SymbolIcon.h"
#include "app/meetings/TranscriptView.h"
#include "core/async/Executor.h"
#include "meetings/FormatElapsed.h"

namespace quorvel {

namespace {

constexpr std::chrono::seconds kClockPeriod{1};
constexpr std::chrono::seconds kHintPeriod{5};
const QColor kOrange(230, 126, 0);
const QColor kRed(208, 48, 47);

QLabel* iconLabel(std::string_view symbol, int side) {
    auto* icon = new QLabel;
    icon->setPixmap(symbolIcon(symbol).pixmap(side, side));
    return icon;
}

// A label with its symbol in front, as one widget.
QWidget* symbolRow(std::string_view symbol, QLabel* text) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(iconLabel(symbol, text->fontMetrics().height()), 0, Qt::AlignTop);
    layout->addWidget(text, 1);
    return row;
}

}  // namespace

LiveTranscriptPane::LiveTranscriptPane(MeetingRecorderModel& recorder, std::function<Date()> now, QWidget* parent)
    : QWidget(parent), recorder_(recorder), now_(std::move(now)), segmentCount_(recorder.segments->size()) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget;
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setSpacing(8);
    auto* top = new QHBoxLayout;
    top->setSpacing(16);
    clock_ = new QLabel;
    clock_->setObjectName("elapsedClock");
    QFont clockFont = clock_->font();
    clockFont.setPointSizeF(clockFont.pointSizeF() * 1.25);
    clockFont.setWeight(QFont::DemiBold);
    clockFont.setFamilies({"monospace"});
    clockFont.setStyleHint(QFont::Monospace);
    clock_->setFont(clockFont);
    QPalette red = clock_->palette();
    red.setColor(QPalette::WindowText, kRed);
    clock_->setPalette(red);
    auto* clockRow = symbolRow("record.circle", clock_);
    top->addWidget(clockRow);
    you_ = new LevelMeter("You");
    call_ = new LevelMeter("Call");
    top->addWidget(you_);
    top->addWidget(call_);
    top->addStretch(1);
    headerColumn->addLayout(top);

    hint_ =
        new QLabel("No call audio yet. If a call is running, check Sound Settings → Output: the call must play through "
                   "the default output device.");
    hint_->setObjectName("callAudioHint");
    hint_->setWordWrap(true);
    hint_->setForegroundRole(QPalette::PlaceholderText);
    auto* hintRow = symbolRow("speaker.slash", hint_);
    hintRow->setObjectName("callAudioHintRow");
    hintRow->hide();
    headerColumn->addWidget(hintRow);

    warnings_ = new QVBoxLayout;
    warnings_->setSpacing(8);
    headerColumn->addLayout(warnings_);
    column->addWidget(header);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    transcript_ = new TranscriptView;
    transcript_->setObjectName("liveTranscript");
    transcript_->setFrameShape(QFrame::NoFrame);
    column->addWidget(transcript_, 1);

    clockRow->setVisible(false);
    startedAtChanged();
    updateLevels();
    updateWarnings();
    updateFinalRows();
    updateVolatileRows();

    subscriptions_.push_back(recorder_.startedAt.observe([this](const auto&) { startedAtChanged(); }));
    subscriptions_.push_back(recorder_.lastCallAudioAt.observe([this](const auto&) { showHint(); }));
    subscriptions_.push_back(recorder_.levels.observe([this](const auto&) { updateLevels(); }));
    subscriptions_.push_back(recorder_.warnings.observe([this](const auto&) { updateWarnings(); }));
    subscriptions_.push_back(recorder_.shownSegments.observe([this](const auto&) { updateFinalRows(); }));
    subscriptions_.push_back(recorder_.volatileText.observe([this](const auto&) { updateVolatileRows(); }));
    subscriptions_.push_back(recorder_.segments.observe([this](const auto&) { segmentsChanged(); }));
}

LiveTranscriptPane::~LiveTranscriptPane() { subscriptions_.clear(); }

void LiveTranscriptPane::startedAtChanged() {
    ++generation_;
    hintTickDate_.reset();
    bool running = recorder_.startedAt->has_value();
    clock_->parentWidget()->setVisible(running);
    hint_->parentWidget()->setVisible(false);
    if (!running) return;
    clockTick(generation_);
    hintTick(generation_);
}

void LiveTranscriptPane::clockTick(std::uint64_t generation) {
    if (generation != generation_ || !recorder_.startedAt.get()) return;
    Date start = *recorder_.startedAt.get();
    Date now = now_();
    Date tick = lastTick(start, now, kClockPeriod);
    clock_->setText(QString::fromStdString(formatElapsed(std::chrono::duration<double>(tick - start).count())));
    Date next = nextTick(start, now, kClockPeriod);
    mainExecutor().postAfter(std::chrono::duration_cast<Duration>(next - now),
                             [this, generation, alive = std::weak_ptr<bool>(alive_)] {
                                 if (alive.lock()) clockTick(generation);
                             });
}

void LiveTranscriptPane::hintTick(std::uint64_t generation) {
    if (generation != generation_ || !recorder_.startedAt.get()) return;
    Date start = *recorder_.startedAt.get();
    Date now = now_();
    hintTickDate_ = lastTick(start, now, kHintPeriod);
    showHint();
    Date next = nextTick(start, now, kHintPeriod);
    mainExecutor().postAfter(std::chrono::duration_cast<Duration>(next - now),
                             [this, generation, alive = std::weak_ptr<bool>(alive_)] {
                                 if (alive.lock()) hintTick(generation);
                             });
}

void LiveTranscriptPane::showHint() {
    // Evaluated at each tick, and again at once with the last tick's date when new call audio is heard.
    bool shown = recorder_.startedAt->has_value() && hintTickDate_ &&
                 callAudioHintShown(*hintTickDate_, *recorder_.startedAt.get(), recorder_.lastCallAudioAt.get());
    hint_->parentWidget()->setVisible(shown);
}

void LiveTranscriptPane::updateLevels() {
    auto levelOf = [this](AudioSource source) {
        auto it = recorder_.levels->find(source);
        return it == recorder_.levels->end() ? 0.0f : it->second;
    };
    you_->setLevel(levelOf(AudioSource::microphone));
    call_->setLevel(levelOf(AudioSource::system));
}

void LiveTranscriptPane::updateWarnings() {
    for (QWidget* row : warningRows_) delete row;
    warningRows_.clear();
    for (const auto& warning : recorder_.warnings.get()) {
        auto* text = new QLabel(QString::fromStdString(warning));
        text->setWordWrap(true);
        QPalette orange = text->palette();
        orange.setColor(QPalette::WindowText, kOrange);
        text->setPalette(orange);
        auto* row = symbolRow("exclamationmark.triangle", text);
        row->setObjectName("warningRow");
        warnings_->addWidget(row);
        warningRows_.push_back(row);
    }
}

std::vector<QString> LiveTranscriptPane::warningTexts() const {
    std::vector<QString> texts;
    for (QWidget* row : warningRows_) texts.push_back(row->findChildren<QLabel*>().back()->text());
    return texts;
}

void LiveTranscriptPane::updateFinalRows() {
    std::vector<SegmentRowData> rows;
    rows.reserve(recorder_.shownSegments->size());
    for (const auto& segment : recorder_.shownSegments.get()) rows.push_back(segmentRow(segment));
    transcript_->setFinalRows(rows);
}

void LiveTranscriptPane::updateVolatileRows() {
    std::vector<SegmentRowData> rows;
    for (AudioSource source : allAudioSources) {
        auto it = recorder_.volatileText->find(source);
        if (it != recorder_.volatileText->end() && !it->second.empty())
            rows.push_back({{}, source, std::nullopt, it->second});
    }
    transcript_->setVolatileRows(rows);
}

void LiveTranscriptPane::segmentsChanged() {
    // Follows the count of all final segments, echoes included; the recorder updates the shown rows right
    // after, so the scroll waits for that.
    if (recorder_.segments->size() == segmentCount_) return;
    segmentCount_ = recorder_.segments->size();
    mainExecutor().post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) transcript_->scrollToBottom();
    });
}

}  // namespace quorvel
