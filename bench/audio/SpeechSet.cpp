/*
 * Builds speech clips whose words and spoken times are known, in clean, noisy and narrowband
 * groups, plus two long files. Speech comes from flite or from installed recordings, is converted
 * to 16 kHz mono by sox and read back as floats, then joined with silence while each spoken
 * stretch is noted in seconds. The degraded groups are made from finished clips, so the clean and
 * human groups have to exist first, and the pink noise is made before either. Intermediate files
 * go into the caller's directory, and a failed command or too few recordings ends the build with
 * an exception.
 */
#include "SpeechSet.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace quorvel::bench {
namespace fs = std::filesystem;
namespace {

// Rate at which clips are assembled. The helpers that turn sample counts into seconds divide by
// it, so they need 16 kHz input; only narrowband() changes a clip's rate, after its times are set.
constexpr double kRate = 16000;

// Office and everyday sentences; every word is in the model's dictionary.
constexpr std::array<const char*, 24> kSentences{
    "Could you move the weekly review to Thursday morning.",
    "The new laptop should arrive before the end of the week.",
    "Please send me the slides from yesterday's presentation.",
    "We will need three more people to finish the project on time.",
    "The printer on the second floor is out of paper again.",
    "Let me know if the client agrees to the new price.",
    "I think we should call the supplier after lunch.",
    "The train was late so I missed the first part of the meeting.",
    "Remember to book a room for the interview next Monday.",
    "Our sales grew by ten percent in the last quarter.",
    "The doctor said I should drink more water every day.",
    "Can you check whether the contract has been signed.",
    "My sister is coming to visit us in the summer.",
    "The weather tomorrow will be cold with strong wind.",
    "We are still waiting for an answer from the bank.",
    "Turn off the lights when you leave the office tonight.",
    "The kitchen needs a new table and four chairs.",
    "I would like to order two coffees and a piece of cake.",
    "Write down the phone number before you forget it.",
    "The children played in the garden until it got dark.",
    "Nobody told me that the store closes early on Sunday.",
    "He found his keys under a pile of old newspapers.",
    "Please read the report and tell me what you think.",
    "The flight to London leaves at seven in the evening.",
};
// The index matters: it picks each voice's sentences and pairs voices 0 and 1, then 2 and 3, in
// the long files. Adding a voice moves the sentence ranges used in make().
constexpr std::array<const char*, 4> kVoices{"awb", "rms", "slt", "kal16"};
constexpr const char* kTestData = "/usr/share/pocketsphinx/test/data";

// The tool's own output is discarded, so the exception carries the full command for rerunning by
// hand. `tool` only serves the install hint.
void run(const std::string& command, const char* tool) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error(std::string("speech set: `") + command + "` failed (install " + tool + ")");
}

// Keeps the first channel and drops the others rather than averaging them. The file's own rate is
// handed back through `rate`.
std::vector<float> readMono(const fs::path& path, double& rate) {
    // libsndfile expects the info struct zeroed before a file is opened for reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw std::runtime_error("speech set: cannot read " + path.string());
    std::vector<float> interleaved(std::size_t(info.frames) * std::size_t(info.channels));
    sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    std::vector<float> mono(std::size_t(info.frames));
    // Frame i starts at i * channels: in a stereo file, frames 0, 1 and 2 are taken from elements
    // 0, 2 and 4.
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = interleaved[i * std::size_t(info.channels)];
    rate = info.samplerate;
    return mono;
}

void writeMono(const fs::path& path, const std::vector<float>& samples, double rate) {
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = 1;
    // Float samples keep the clip's values as they are, with no rounding to integers on the way to
    // sox.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error("speech set: cannot write " + path.string());
    sf_writef_float(file, samples.data(), sf_count_t(samples.size()));
    sf_close(file);
}

// Any file sox reads, as 16 kHz mono.
std::vector<float> read16k(const fs::path& path, const fs::path& dir) {
    // The prefix keeps sox's output apart from its input when both lie in `dir`, as with speak():
    // say3.wav becomes 16k-say3.wav.
    const fs::path converted = dir / ("16k-" + path.filename().replace_extension(".wav").string());
    run("sox '" + path.string() + "' -r 16000 -c 1 -e floating-point '" + converted.string() + "'", "sox");
    // Needed only as an output argument; sox was told to write 16000, so the value is not passed
    // on.
    double rate = 0;
    return readMono(converted, rate);
}

// Passes the sentence in a file, so an apostrophe such as the one in "yesterday's" never meets the
// shell's quoting.
std::vector<float> speak(const char* voice, const std::string& text, const fs::path& dir) {
    static int counter = 0;
    // The increment happens here and the next line reuses the number, so the text and its audio
    // share it. Keep this order.
    const fs::path textFile = dir / ("say" + std::to_string(++counter) + ".txt");
    const fs::path wav = dir / ("say" + std::to_string(counter) + ".wav");
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // flite starts.
    std::ofstream(textFile) << text << "\n";
    run(std::string("flite -voice ") + voice + " -f '" + textFile.string() + "' -o '" + wav.string() + "'", "flite");
    return read16k(wav, dir);
}

// The last sample louder than the quiet end of synthesized speech.
double lastSpokenSecond(const std::vector<float>& samples) {
    // Returns i, one past the loud sample i - 1, so the end is exclusive: a last loud sample at
    // index 15999 gives 1.0 s. If nothing passes the threshold the result is 0.
    for (std::size_t i = samples.size(); i > 0; --i)
        if (std::fabs(samples[i - 1]) > 0.01f) return double(i) / kRate;
    return 0;
}

double firstSpokenSecond(const std::vector<float>& samples) {
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (std::fabs(samples[i]) > 0.01f) return double(i) / kRate;
    return 0;
}

void appendSilence(std::vector<float>& samples, double seconds) {
    samples.insert(samples.end(), std::size_t(seconds * kRate), 0.0f);
}

// Appends `speech` to `clip` as one spoken stretch.
void appendSpeech(Clip& clip, const std::vector<float>& speech, const std::string& text) {
    // Taken before the insert below, while the clip's length is still the position where the
    // speech will begin. After 0.5 s of silence, a first loud sample at index 1600 gives a start
    // of 0.6 s.
    const double offset = double(clip.samples.size()) / kRate;
    clip.spoken.push_back({offset + firstSpokenSecond(speech), offset + lastSpokenSecond(speech), text});
    // The quiet edges are kept in the audio; only the noted times leave them out.
    clip.samples.insert(clip.samples.end(), speech.begin(), speech.end());
}

// A test-data recording as a clip of its own, with room before and after the voice.
Clip humanClip(const std::string& path, const std::string& text, const fs::path& dir) {
    Clip clip{fs::path(path).stem().string(), kRate, {}, {}};
    appendSilence(clip.samples, 0.3);
    appendSpeech(clip, read16k(path, dir), text);
    appendSilence(clip.samples, 1.2);
    return clip;
}

// Mean power over the half-open range [from, to); an empty range gives 0 instead of dividing by
// zero.
double meanSquare(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    return to > from ? sum / double(to - from) : 0;
}

// `clip` with noise added over its whole length, at `snr` dB below the power of its speech
// stretches. `offset` picks where in the noise to start, so clips get different noise.
Clip withNoise(const Clip& clip, const std::vector<float>& noise, double snr, std::size_t offset) {
    // Power is measured over the spoken stretches alone, since counting the pauses would lower it
    // and make the noise too weak for the stated ratio.
    double speech = 0;
    std::size_t count = 0;
    for (const Spoken& s : clip.spoken) {
        const auto from = std::size_t(s.start * clip.rate), to = std::size_t(s.end * clip.rate);
        // Multiplying by the length turns each mean back into a sum, so long stretches weigh more
        // than short ones.
        speech += meanSquare(clip.samples, from, to) * double(to - from);
        count += to - from;
    }
    // With no spoken samples this divides 0 by 1, and the gain then comes out as 0.
    speech /= double(std::max<std::size_t>(count, 1));
    const double noisePower = meanSquare(noise, 0, noise.size());
    // Amplitude is the square root of the power ratio. With speech power 0.01, noise power 0.04
    // and 10 dB, the gain is sqrt(0.01 / 0.04 / 10), about 0.158.
    const double gain = std::sqrt(speech / noisePower / std::pow(10.0, snr / 10));
    Clip mixed = clip;
    mixed.name += " " + std::to_string(int(snr)) + " dB";
    // The noise wraps round at its end, so any offset works as long as the noise is not empty. The
    // length stays the same, which keeps the copied spoken times valid.
    for (std::size_t i = 0; i < mixed.samples.size(); ++i)
        mixed.samples[i] = std::clamp(mixed.samples[i] + float(gain) * noise[(offset + i) % noise.size()], -1.0f, 1.0f);
    return mixed;
}

// `clip` as an 8 kHz device delivers it: nothing above 4 kHz.
Clip narrowband(const Clip& clip, const fs::path& dir) {
    static int counter = 0;
    const fs::path wide = dir / ("wide" + std::to_string(++counter) + ".wav");
    const fs::path narrow = dir / ("narrow" + std::to_string(counter) + ".wav");
    writeMono(wide, clip.samples, clip.rate);
    run("sox '" + wide.string() + "' -r 8000 '" + narrow.string() + "'", "sox");
    Clip result = clip;
    result.name += " 8 kHz";
    // Also sets the clip's rate to that of the new file. The sample count halves with the rate, so
    // the spoken times, being in seconds, still fit.
    result.samples = readMono(narrow, result.rate);
    return result;
}

// "<s> words </s> (file)" lines of a test-data folder's transcription, as (path, words).
std::vector<std::pair<std::string, std::string>> transcribed(const std::string& folder, const std::string& list) {
    std::vector<std::pair<std::string, std::string>> files;
    // A file that cannot be opened yields no lines and so an empty list; make() notices by
    // counting clips.
    std::ifstream in(std::string(kTestData) + "/" + folder + "/" + list);
    for (std::string line; std::getline(in, line);) {
        // "<s> words </s> (file)"
        const auto open = line.rfind('('), close = line.rfind(')');
        const auto textStart = line.find("<s>"), textEnd = line.find("</s>");
        if (open == std::string::npos || close == std::string::npos || textStart == std::string::npos ||
            textEnd == std::string::npos)
            continue;
        // The 3 is the length of "<s>". A line "<s> two words </s> (abc)" gives "two words" and a
        // path ending in /abc.wav.
        std::string words = line.substr(textStart + 3, textEnd - textStart - 3);
        while (!words.empty() && words.back() == ' ') words.pop_back();
        while (!words.empty() && words.front() == ' ') words.erase(words.begin());
        files.emplace_back(
            std::string(kTestData) + "/" + folder + "/" + line.substr(open + 1, close - open - 1) + ".wav", words);
    }
    return files;
}

std::vector<std::pair<std::string, std::string>> librivox() { return transcribed("librivox", "transcription"); }
std::vector<std::pair<std::string, std::string>> cardRecordings() {
    return transcribed("cards", "cards.transcription");
}

}  // namespace

// Joins the stretches in the order they were appended, with one space between them and none at the
// ends.
std::string Clip::truth() const {
    std::string text;
    for (const Spoken& s : spoken) text += (text.empty() ? "" : " ") + s.text;
    return text;
}

SpeechSet SpeechSet::make(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path noiseFile = dir / "pink.wav";
    // -R makes sox seed its random generator with a fixed number, so repeated builds get the same
    // noise. 240 s at 16 kHz is 3,840,000 samples.
    run("sox -R -n -r 16000 -c 1 -e floating-point '" + noiseFile.string() + "' synth 240 pinknoise", "sox");
    double noiseRate = 0;
    const std::vector<float> noise = readMono(noiseFile, noiseRate);
    // withNoise() adds noise sample by sample and takes a remainder by its length, so it needs a
    // matching rate and at least one sample.
    if (noise.empty() || noiseRate != kRate) throw std::runtime_error("speech set: sox made no noise");

    SpeechSet set;
    // Each voice says two sentences with a short pause between them.
    ClipGroup clean{"clean", {}};
    for (std::size_t v = 0; v < kVoices.size(); ++v) {
        Clip clip{kVoices[v], kRate, {}, {}};
        appendSilence(clip.samples, 0.5);
        for (std::size_t s = 0; s < 2; ++s) {
            // Voice v takes sentences 2v and 2v + 1, so this group uses 0 to 7. The held-out group
            // uses 8 to 15 and the long files 16 to 23.
            const char* sentence = kSentences[v * 2 + s];
            appendSpeech(clip, speak(kVoices[v], sentence, dir), sentence);
            appendSilence(clip.samples, s == 0 ? 0.4 : 1.2);
        }
        clean.clips.push_back(std::move(clip));
    }

    ClipGroup human{"human", {}};
    for (const auto& [path, text] : librivox()) human.clips.push_back(humanClip(path, text, dir));
    {
        Clip clip{"goforward", kRate, {}, {}};
        const fs::path raw = dir / "goforward.wav";
        // A raw file has no header, so its rate, encoding, width and channel count are spelled out
        // for sox.
        run(std::string("sox -t raw -r 16000 -e signed -b 16 -c 1 ") + kTestData + "/goforward.raw '" + raw.string() +
                "'",
            "sox");
        appendSpeech(clip, read16k(raw, dir), "go forward ten meters");
        appendSilence(clip.samples, 1.2);
        human.clips.push_back(std::move(clip));
    }
    // One clip is the recording added just above, so at least five must come from the
    // transcription. This also guarantees the two human clips indexed for the narrowband group.
    if (human.clips.size() < 6) throw std::runtime_error("speech set: install pocketsphinx-testdata");

    // Copied, not moved, because the noisy and narrowband groups below still read `clean`.
    set.groups.push_back(clean);
    // Runs on through the noisy groups and the long files, so adding a clip early shifts the noise
    // of the later ones. Each step of 77777 samples is about 4.9 s.
    std::size_t offset = 0;
    for (double snr : {25.0, 15.0, 10.0}) {
        ClipGroup noisy{"clean + pink " + std::to_string(int(snr)) + " dB", {}};
        for (const Clip& clip : clean.clips) {
            noisy.clips.push_back(withNoise(clip, noise, snr, offset));
            offset += 77777;
        }
        set.groups.push_back(std::move(noisy));
    }
    ClipGroup narrow{"narrowband (8 kHz device)", {}};
    for (const Clip& clip : clean.clips) narrow.clips.push_back(narrowband(clip, dir));
    for (std::size_t i = 0; i < 2; ++i) narrow.clips.push_back(narrowband(human.clips[i], dir));
    set.groups.push_back(std::move(narrow));
    set.groups.push_back(human);
    ClipGroup noisyHuman{"human + pink 15 dB", {}};
    for (const Clip& clip : human.clips) {
        noisyHuman.clips.push_back(withNoise(clip, noise, 15, offset));
        offset += 77777;
    }
    set.groups.push_back(std::move(noisyHuman));

    // Two long files for the live run: eight other sentences, voices taking turns, pauses
    // of 1.5 to 3 s, pink noise at 15 dB throughout.
    for (std::size_t f = 0; f < 2; ++f) {
        Clip clip{"long " + std::to_string(f + 1), kRate, {}, {}};
        appendSilence(clip.samples, 1.0);
        for (std::size_t s = 0; s < 8; ++s) {
            const char* sentence = kSentences[16 + s];
            // File 0 alternates voices 0 and 1, file 1 voices 2 and 3. Both files say the same
            // eight sentences.
            appendSpeech(clip, speak(kVoices[f * 2 + s % 2], sentence, dir), sentence);
            appendSilence(clip.samples, 1.5 + 0.5 * double(s % 4));
        }
        set.longFiles.push_back(withNoise(clip, noise, 15, offset));
        offset += 123457;
    }

    // Held out from any tuning: the same voices saying eight sentences no other group uses, and
    // the other human recordings of the test data (card names), both at 15 dB; from
    // their own stretch of the noise, so the other groups and the long files stay as they were.
    std::size_t heldOffset = 2000003;
    ClipGroup heldOut{"held out: sentences + 15 dB", {}};
    for (std::size_t v = 0; v < kVoices.size(); ++v) {
        Clip clip{kVoices[v], kRate, {}, {}};
        appendSilence(clip.samples, 0.5);
        for (std::size_t s = 0; s < 2; ++s) {
            const char* sentence = kSentences[8 + v * 2 + s];
            appendSpeech(clip, speak(kVoices[v], sentence, dir), sentence);
            appendSilence(clip.samples, s == 0 ? 0.4 : 1.2);
        }
        heldOut.clips.push_back(withNoise(clip, noise, 15, heldOffset));
        heldOffset += 77777;
    }
    set.groups.push_back(std::move(heldOut));
    ClipGroup cards{"held out: human cards + 15 dB", {}};
    for (const auto& [path, text] : cardRecordings()) {
        cards.clips.push_back(withNoise(humanClip(path, text, dir), noise, 15, heldOffset));
        heldOffset += 77777;
    }
    // Catches a missing or short card transcription, which would otherwise leave a group with few
    // or no clips.
    if (cards.clips.size() < 5) throw std::runtime_error("speech set: install pocketsphinx-testdata");
    set.groups.push_back(std::move(cards));
    return set;
}

}  // namespace quorvel::bench
