/*
 * Collects the other side's final segments into a turn, waits for a pause, and asks the provider
 * for a reply when the turn sounds like a request. receive() restarts the wait with each system
 * segment, waitForTurnEnd() hands the finished turn to ask(), and request() shows the outcome in
 * the answer panel. One request runs at a time; a turn arriving meanwhile waits in pending_ and is
 * asked after a successful reply. answerLast() bypasses both the wait and the request test.
 * Cancelled tasks check isCancelled() after their awaits, so reset() can clear the shared state at
 * once.
 */
#include "meetings/LiveAnswers.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "ai/AIProvider.h"
#include "ai/SettingsManager.h"
#include "core/Logger.h"
#include "core/SettingsStore.h"
#include "core/Text.h"
#include "meetings/AnswerPanel.h"
#include "meetings/LiveAnswersRecording.h"

namespace quorvel {

namespace {

const Logger& log() {
    static const Logger logger("LiveAnswers");
    return logger;
}

using WordSet = std::unordered_set<std::string_view>;

// Fillers skipped at the start of a sentence, however many follow each other. Entries must be
// lower-case, since they are compared with normalizedWord() results.
const WordSet& leadWords() {
    static const WordSet words{"so",    "and",  "okay", "ok",   "now", "alright", "then",  "well", "please",
                               "first", "also", "und",  "dann", "gut", "bitte",   "jetzt", "na"};
    return words;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> politeOpenings{{
    {"can", "you"},
    {"could", "you"},
    {"would", "you"},
    {"kannst", "du"},
    {"können", "sie"},
    {"könnten", "sie"},
    {"könntest", "du"},
}};

// Skipped only directly after a polite opening, as in "could you please explain".
const WordSet& softeners() {
    static const WordSet words{"please", "maybe", "mal", "mir", "uns", "bitte", "kurz", "vielleicht"};
    return words;
}

// Compared with the start of the rejoined sentence, so entries need lower case, single spaces and
// no punctuation at the ends of words.
constexpr std::array<std::string_view, 14> requestPhrases{
    "walk me through", "tell me", "talk me through", "talk about", "describe",   "explain", "give me an example",
    "take me through", "erzähl",  "erzähle",         "beschreib",  "beschreibe", "erklär",  "erkläre"};

// Infinitives are weaker evidence than the phrases above: they count only after a polite opening
// or when "sie" follows.
const WordSet& requestVerbs() {
    static const WordSet words{"erzählen", "beschreiben", "erklären"};
    return words;
}

std::string joined(const std::vector<std::string>& words, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (i > from) out += ' ';
        out += words[i];
    }
    return out;
}

std::string joinedTexts(const std::vector<TranscriptSegment>& segments) {
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) out += ' ';
        out += segments[i].text;
    }
    return out;
}

// Lower-cased, without Unicode punctuation at either end.
std::string normalizedWord(std::string_view word) {
    // Working on grapheme clusters removes a multi-byte quotation mark whole. Punctuation inside a
    // word, as in "what's", stays.
    auto clusters = text::graphemes(text::toLower(word));
    std::size_t begin = 0, end = clusters.size();
    while (begin < end && text::isPunctuation(clusters[begin])) ++begin;
    while (end > begin && text::isPunctuation(clusters[end - 1])) --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i) out += clusters[i];
    return out;
}

std::string joinedLines(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (auto line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

}  // namespace

LiveAnswers& LiveAnswers::shared() {
    // Allocated once and never deleted, so no destructor runs at process exit while tasks may
    // still refer to the instance.
    static LiveAnswers* instance = new LiveAnswers(makeRecorderRecording(), AIProvider::complete);
    return *instance;
}

LiveAnswers::LiveAnswers(std::shared_ptr<Recording> recording, TranscriptAI::CompleteFunction complete)
    : recording_(std::move(recording)), complete_(std::move(complete)) {}

LiveAnswers::~LiveAnswers() {
    // Both tasks work through `this`, so they are told to stop before the members go away.
    request_.cancel();
    turnEnd_.cancel();
}

bool LiveAnswers::isEnabled() {
    if (!SettingsManager::boolForKey(SettingsKeys::liveAnswersEnabled, false)) return false;
    // A missing or unrecognised provider name counts as disabled, and so does mlx.
    auto stored = SettingsStore::shared()->stringValue(SettingsKeys::aiProvider);
    if (!stored) return false;
    auto provider = AIProvider::fromRawValue(*stored);
    return provider && *provider != AIProvider::mlx;
}

void LiveAnswers::prepare() {
    if (!isEnabled()) return;
    AnswerPanel::show(AnswerPanel::Content::listening());
    // The task captures a copy of complete_ instead of `this`, so it doesn't depend on this
    // object's members. The reply is discarded and a failure is only logged.
    spawnOn(mainExecutor(), [complete = complete_]() -> Task<void> {
        try {
            auto warmUp = complete(warmUpSystemPrompt, warmUpUserText);
            co_await warmUp;
        } catch (const std::exception& e) {
            log().info("Live-answer warm-up failed: %s", std::string(e.what()));
        }
    });
}

void LiveAnswers::reset() {
    request_.cancel();
    request_ = {};
    // A cancelled request() returns without touching isWorking, so it has to be cleared here;
    // otherwise later turns would only be queued.
    isWorking = false;
    pending_.reset();
    turn_.clear();
    turnEnd_.cancel();
    turnEnd_ = {};
    AnswerPanel::hide();
}

void LiveAnswers::receive(const TranscriptSegment& segment) {
    // The setting can be switched off during a recording. The open turn is dropped, while a
    // request already running is left to finish and then hides the panel itself.
    if (!isEnabled()) {
        AnswerPanel::hide();
        turn_.clear();
        turnEnd_.cancel();
        turnEnd_ = {};
        return;
    }
    if (!AnswerPanel::isShown()) AnswerPanel::show(AnswerPanel::Content::listening());
    if (segment.source != AudioSource::system) return;
    turn_.push_back(segment);
    // Keeps the newest segments: a fifth one pushes out the first.
    if (turn_.size() > maxTurnSegments) turn_.erase(turn_.begin(), turn_.end() - maxTurnSegments);
    // More speech means the turn goes on, so the pause is measured afresh from this segment.
    turnEnd_.cancel();
    turnEnd_ = spawnOn(mainExecutor(), [this] { return waitForTurnEnd(); });
}

// Waits 1.5 s, then polls every 300 ms while the other side's speech is still being recognised. At
// most 45 polls bring the total to 15 s, after which the turn is taken even if recognition
// continues.
Task<void> LiveAnswers::waitForTurnEnd() {
    co_await sleepFor(firstWait);
    Duration waited = firstWait;
    while (!isCancelled() && waited < longestWait && !recording_->volatileText(AudioSource::system).empty()) {
        co_await sleepFor(furtherWait);
        waited += furtherWait;
    }
    // A cancelled wait must leave turn_ alone, because the wait that replaced it still needs those
    // segments.
    if (isCancelled()) co_return;
    // Empties turn_ even if the text turns out not to be a request, so the next segment starts a
    // new turn.
    auto segments = std::exchange(turn_, {});
    if (isRequest(joinedTexts(segments))) ask(std::move(segments));
}

void LiveAnswers::ask(std::vector<TranscriptSegment> turn) {
    if (!isEnabled() || !recording_->isRecording() || turn.empty()) return;
    if (isWorking.get()) {
        // Overwrites a turn already waiting: only the latest one is kept.
        pending_ = std::move(turn);
        return;
    }
    std::string question = joinedTexts(turn);
    auto segments = recording_->segments();
    // The context stops before the turn's first segment. With call segments A, C, D and microphone
    // segment B in the order A, B, C, D, a turn of C and D gives A, B and one merged segment. If
    // the id isn't found, the whole list becomes context.
    auto first = std::find_if(segments.begin(), segments.end(),
                              [&](const TranscriptSegment& s) { return s.id == turn.front().id; });
    std::vector<TranscriptSegment> context(segments.begin(), first);
    TranscriptSegment merged;
    merged.id = Uuid::random();
    merged.source = AudioSource::system;
    merged.start = turn.front().start;
    merged.end = turn.back().end;
    merged.text = question;
    // The merged turn must come last, since both prompts tell the model to reply to the last line.
    context.push_back(std::move(merged));

    auto meetingID = recording_->meetingID();
    std::optional<std::string> locale;
    if (meetingID) locale = recording_->localeIdentifier(*meetingID);
    std::string message = TranscriptAI::liveAnswerMessage(context, recording_->briefing(), locale);

    // Set before the task is spawned, so another ask() from here on goes to pending_.
    isWorking = true;
    AnswerPanel::show(AnswerPanel::Content::working(question));
    request_ =
        spawnOn(mainExecutor(), [this, question = std::move(question), message = std::move(message),
                                 meetingID = std::move(meetingID)] { return request(question, message, meetingID); });
}

// The parameters are taken by value so that the coroutine owns them across its await. meetingID is
// the meeting at the time of asking and is compared again once the reply is in.
Task<void> LiveAnswers::request(std::string question, std::string message, std::optional<std::string> meetingID) {
    const TimePoint started = mainExecutor().now();
    const std::string& system =
        SettingsManager::liveAnswerStyle() == LiveAnswerStyle::interview ? interviewPrompt() : meetingPrompt();
    std::string reply;
    std::optional<std::string> failure;
    try {
        auto asking = complete_(system, message);
        reply = co_await asking;
    } catch (const std::exception& e) {
        failure = e.what();
    }

    if (failure) {
        log().error("Live answer failed: %s", *failure);
        // After a cancellation or a change of meeting the outcome is stale, so neither the panel
        // nor the shared state is touched.
        if (isCancelled() || recording_->meetingID() != meetingID) co_return;
        if (isEnabled()) AnswerPanel::show(AnswerPanel::Content::error(*failure));
        else AnswerPanel::hide();
        // A failure also discards the waiting turn, so a failing provider isn't asked again
        // straight away.
        pending_.reset();
        isWorking = false;
        co_return;
    }

    const double seconds = std::chrono::duration<double>(mainExecutor().now() - started).count();
    log().info("Live answer in %.2fs, %ld input characters", seconds, static_cast<long>(text::graphemeCount(message)));
    if (isCancelled() || recording_->meetingID() != meetingID) co_return;
    if (isEnabled()) AnswerPanel::show(AnswerPanel::Content::answer(question, reply, seconds));
    else AnswerPanel::hide();
    // Must be cleared before the ask() below, which would otherwise put the turn back into
    // pending_.
    isWorking = false;
    if (pending_) {
        auto next = std::move(*pending_);
        pending_.reset();
        ask(std::move(next));
    }
}

void LiveAnswers::answerLast() {
    std::vector<TranscriptSegment> taken;
    // The open turn is taken without the isRequest() test, since the user asked for the answer
    // explicitly.
    if (!turn_.empty()) {
        taken = turn_;
    } else {
        auto segments = recording_->segments();
        auto last = std::find_if(segments.rbegin(), segments.rend(),
                                 [](const TranscriptSegment& s) { return s.source == AudioSource::system; });
        if (last != segments.rend()) taken.push_back(*last);
    }
    // Ends the open turn and its wait, so the same segments aren't asked a second time when the
    // pause runs out.
    turn_.clear();
    turnEnd_.cancel();
    turnEnd_ = {};
    if (!taken.empty()) ask(std::move(taken));
}

bool LiveAnswers::isRequest(std::string_view text) {
    // A question mark anywhere settles it, which is why sentences() needn't split at "?".
    if (text.find('?') != std::string_view::npos) return true;
    for (const auto& sentence : sentences(text))
        if (isRequestSentence(sentence)) return true;
    return false;
}

std::vector<std::string> LiveAnswers::sentences(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // The end of the text acts as a final separator, so a last sentence without punctuation is
        // kept. Every full stop splits, so "3.5 km" becomes "3" and "5 km".
        if (i == text.size() || text[i] == '.' || text[i] == '!' || text[i] == ';') {
            if (i > start) out.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// Skips fillers, then a polite opening with its softeners, and tests what remains. "Okay, could
// you please explain the plan" loses its first four words, and "explain the plan" matches the
// phrase "explain".
bool LiveAnswers::isRequestSentence(std::string_view sentence) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= sentence.size(); ++i) {
        if (i == sentence.size() || sentence[i] == ' ') {
            if (i > start) words.push_back(normalizedWord(sentence.substr(start, i - start)));
            start = i + 1;
        }
    }

    std::size_t at = 0;
    while (at < words.size() && leadWords().contains(words[at])) ++at;

    bool opening = false;
    for (const auto& [first, second] : politeOpenings) {
        if (at + 1 < words.size() && words[at] == first && words[at + 1] == second) {
            at += 2;
            opening = true;
            while (at < words.size() && softeners().contains(words[at])) ++at;
            break;
        }
    }

    const std::string rest = joined(words, at);
    for (auto phrase : requestPhrases) {
        if (rest == phrase) return true;
        // The space after the phrase makes it end at a word boundary: "explain this" matches,
        // "explained" doesn't.
        if (rest.size() > phrase.size() && rest.compare(0, phrase.size(), phrase) == 0 && rest[phrase.size()] == ' ')
            return true;
    }

    // "Können Sie mir erklären, wie" passes through its opening, "Erklären Sie" through the "sie"
    // after the verb.
    if (at >= words.size() || !requestVerbs().contains(words[at])) return false;
    if (opening) return true;
    return at + 1 < words.size() && words[at + 1] == "sie";
}

// Lets the model answer general questions from its own knowledge but ties personal facts to the
// transcript or notes. The text is built once, so request() can hold a reference to it.
const std::string& LiveAnswers::interviewPrompt() {
    static const std::string prompt = joinedLines({
        "You help me (the speaker \"Me\") answer questions live, for example in a job interview. The transcript "
        "ends with what the other person just asked or said. Reply only to that last line, not to earlier topics.",
        "Write:",
        "- First line: one or two sentences I can say out loud.",
        "- Then at most 4 short bullet points with the key steps, terms, or examples to mention.",
        "Rules:",
        "- For technical, how-to, or general-knowledge questions, answer from your own expertise. Be concrete and "
        "correct.",
        "- Facts about me (experience, employers, projects, roles, team size, achievements, numbers, dates, salary), "
        "about the other side, or about anything agreed in the call come only from the transcript or \"My notes\". "
        "Never invent or embellish them; write a placeholder in brackets instead, like [your years of PHP "
        "experience].",
        "Write the whole answer, bullets included, in the language of the last line, even if earlier lines or my "
        "notes use another language. No preamble.",
    });
    return prompt;
}

// Stricter than the interview prompt: claims must come from the transcript or notes, and bullets
// quote their source line.
const std::string& LiveAnswers::meetingPrompt() {
    static const std::string prompt = joinedLines({
        "You help me (the speaker \"Me\") during a live meeting. The transcript ends with what someone just said to "
        "me. Reply only to that last line, not to earlier topics.",
        "Write:",
        "- First line: one sentence I can say out loud.",
        "- Then at most 3 bullet points, each with a short quote of the transcript line it relies on.",
        "Rules:",
        "- State only facts the transcript says outright. Never answer yes or no, or promise a feature, unless a line "
        "in the transcript says so.",
        "- If the transcript doesn't answer it, the first line says we don't know that yet, and the bullets say what "
        "to ask or who would know.",
        "Answer in the language of the last line. No preamble.",
        "Facts under \"My notes\" count as stated; quote them like transcript lines.",
    });
    return prompt;
}

}  // namespace quorvel
