/*
 * Reads the stored results of a meeting and makes the texts shown or copied from them.
 * loadMeetingFiles fills a MeetingFiles, and the subtitle and transcript functions work from that
 * without touching the disk again. Whether turns is set, even to an empty list, decides between
 * processed turns and raw segments throughout.
 */
#include "app/meetings/MeetingFiles.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>
#include <set>

#include "core/Files.h"
#include "core/Json.h"
#include "core/Text.h"
#include "meetings/FormatElapsed.h"
#include "meetings/MeetingStore.h"
#include "meetings/SegmentLog.h"
#include "meetings/Turns.h"

namespace quorvel {

MeetingFiles loadMeetingFiles(const MeetingStore& store, const std::string& id) {
    MeetingFiles files;
    if (auto data = readFile(store.turnsURL(id))) {
        try {
            // Assigned after both parsing and conversion have succeeded, so a failure in either
            // leaves turns unset.
            files.turns = Json::parse(*data).get<std::vector<TranscriptTurn>>();
        } catch (const std::exception&) {
            // Treated as no turns: the raw segments are shown instead.
        }
    }
    if (auto data = readFile(store.summaryURL(id)); data && text::isValidUtf8(*data)) files.summary = std::move(*data);
    // A decoded but empty list of turns counts as present, so the segments stay unread then.
    if (!files.turns) files.rawSegments = readSegments(store.segmentsURL(id));
    return files;
}

std::string languageDisplayName(const std::string& identifier) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(identifier, status);
    // A tag that parses but names no language, such as "und", is returned as it came.
    if (U_FAILURE(status) || locale.isBogus() || std::string(locale.getLanguage()).empty()) return identifier;
    icu::UnicodeString name;
    locale.getDisplayName(icu::Locale::getDefault(), name);
    std::string utf8;
    // ICU joins the parts of a locale name with underscores where the tag has hyphens, so both
    // spellings are compared.
    name.toUTF8String(utf8);
    // ICU echoes codes it has no name for; that is no name.
    if (utf8.empty() || utf8 == locale.getName() || utf8 == identifier) return identifier;
    return utf8;
}

std::string meetingSubtitle(const Meeting& meeting, const std::optional<std::vector<TranscriptTurn>>& turns) {
    std::vector<std::string> pieces;
    // A meeting without an end has no duration piece.
    if (meeting.endedAt) {
        pieces.push_back(formatElapsed(std::chrono::duration<double>(*meeting.endedAt - meeting.startedAt).count()));
    }
    pieces.push_back(languageDisplayName(meeting.localeIdentifier));
    if (turns) {
        // Counts distinct names: turns by A, B and A give "2 speakers", and an empty list gives "0
        // speakers".
        std::set<std::string> speakers;
        for (const auto& turn : *turns) speakers.insert(turn.speaker);
        pieces.push_back(std::to_string(speakers.size()) + " speaker" + (speakers.size() == 1 ? "" : "s"));
    }
    std::string joined;
    for (const auto& piece : pieces) {
        if (!joined.empty()) joined += " · ";
        joined += piece;
    }
    return joined;
}

std::string meetingTranscriptText(const Meeting& meeting, const MeetingFiles& files) {
    if (files.turns) return transcriptMarkdown(meeting, *files.turns);
    std::string text;
    for (const auto& segment : files.rawSegments) {
        // The break goes before each line but the first, so the text does not end in one.
        if (!text.empty()) text += '\n';
        text += segment.source == AudioSource::microphone ? "Me" : "Them";
        text += ": ";
        text += segment.text;
    }
    return text;
}

}  // namespace quorvel
