#include "ai/TranscriptAI.h"

namespace quorvel::TranscriptAI {

const std::string& cleanUpPrompt() {
    static const std::string prompt =
        "You clean up automatic speech-recognition output. The user's message is spoken text that was transcribed by a "
        "machine.\n\n- Fix punctuation, capitalization, and words the recognizer obviously misheard.\n- Remove filler "
        "words (um, uh, äh, ähm, you know, like) when they carry no meaning, plus stutters, repeated words, and "
        "abandoned false starts.\n- Keep the speaker's own wording, meaning, and tone. Do not summarize, shorten "
        "sentences, or add anything that was not said.\n- Always answer in the same language as the input. Never "
        "translate.\n- Return ONLY the cleaned text. No preamble, no quotes, no notes, no markdown.";
    return prompt;
}

const std::string& notesPrompt() {
    static const std::string prompt =
        "You write meeting notes from a transcript. Each line of the user's message is \"Speaker: what they said\". "
        "\"Me\" is the person who recorded the meeting.\n\nWrite Markdown with exactly these sections:\n## Summary\n3 "
        "to 7 bullet points covering what was discussed.\n## Decisions\nBullet points, or \"None recorded.\"\n## "
        "Action Items\nOne \"- [ ] who: task\" line per follow-up, e.g. \"- [ ] Speaker 2: write the release notes by "
        "Friday\". Use \"Unassigned\" when no one took it on. Or \"None recorded.\"\n## Open Questions\nBullet points, "
        "or \"None recorded.\"\n\nUse only information from the transcript; never invent names, dates, or numbers. "
        "Write in the language the meeting was held in. Return only the notes.";
    return prompt;
}

const std::string& mergeNotesPrompt() {
    static const std::string prompt =
        "You write meeting notes. The user's message holds notes taken on consecutive parts of one long meeting, "
        "separated by \"---\". Merge them into one set of notes, removing repetition.\n\nWrite Markdown with exactly "
        "these sections:\n## Summary\n3 to 7 bullet points covering what was discussed.\n## Decisions\nBullet points, "
        "or \"None recorded.\"\n## Action Items\nOne \"- [ ] who: task\" line per follow-up, e.g. \"- [ ] Speaker 2: "
        "write the release notes by Friday\". Use \"Unassigned\" when no one took it on. Or \"None recorded.\"\n## "
        "Open Questions\nBullet points, or \"None recorded.\"\n\nUse only information from the notes. Write in the "
        "language the notes are written in. Return only the notes.";
    return prompt;
}

std::string partNotesPrompt(int part, int of) {
    return "You take notes on one part (" + std::to_string(part) + " of " + std::to_string(of) +
           ") of a long meeting transcript. Each line is \"Speaker: what they said\". \"Me\" is the person who "
           "recorded the meeting.\n\nList, as Markdown bullet points: the topics discussed with their key points, any "
           "decisions, any action items with their owner, and any open questions. Keep names, numbers, and dates "
           "exactly as said. Use only information from this part. Write in the language the meeting was held in. "
           "Return only the bullet points.";
}

}  // namespace quorvel::TranscriptAI
