/*
 * Compresses a recording to mono AAC in an .m4a file. Frames are pulled from an AudioFrameReader
 * in blocks and pass through AacWriter's resampler, its FIFO, the encoder and the muxer; the FIFO
 * is needed because resampled blocks need not match the encoder's frame size. Everything goes to a
 * partial file beside the destination, which is renamed only after finish has flushed each stage
 * and closed it. write may be called repeatedly, finish once and last.
 */
#include "meetings/AudioCompression.h"

#include <sndfile.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "audio/AudioFileSettings.h"
#include "media/LibAv.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

namespace quorvel {
namespace fs = std::filesystem;
namespace {

// In frames, not samples: a stereo source needs 131072 floats.
constexpr std::size_t kTransferFrames = 65536;

[[noreturn]] void fail(const std::string& what, int code) {
    throw AudioCompressionError("Couldn't write the compressed audio: " + what + " (" + media::libAvErrorText(code) +
                                ")");
}

class SndfileReader final : public AudioFrameReader {
public:
    explicit SndfileReader(const fs::path& path) {
        file_ = sf_open(path.c_str(), SFM_READ, &info_);
        // If this throws, the destructor doesn't run, so sf_close never sees a null handle.
        if (!file_)
            throw AudioCompressionError("The file \u201C" + path.filename().string() +
                                        "\u201D couldn't be opened: " + sf_strerror(nullptr));
    }
    ~SndfileReader() override { sf_close(file_); }
    int sampleRate() const override { return info_.samplerate; }
    int channels() const override { return info_.channels; }
    std::int64_t lengthInFrames() const override { return info_.frames; }
    std::int64_t framePosition() const override { return position_; }
    std::size_t read(float* interleaved, std::size_t frames) override {
        sf_count_t got = sf_readf_float(file_, interleaved, static_cast<sf_count_t>(frames));
        // Zero frames is the normal end of the file unless sf_error says otherwise.
        if (got < 0 || (got == 0 && sf_error(file_) != SF_ERR_NO_ERROR))
            throw AudioCompressionError(std::string("The recording couldn't be read: ") + sf_strerror(file_));
        position_ += got;
        return static_cast<std::size_t>(got);
    }

private:
    SF_INFO info_{};
    SNDFILE* file_ = nullptr;
    std::int64_t position_ = 0;
};

// Used instead of LibAvFree, whose AVFormatContext overload closes inputs. After finish, pb is
// already null and just the context is freed; after an exception, the file is closed here too.
struct OutputCloser {
    void operator()(AVFormatContext* c) const {
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
// An AAC file being written: samples in any rate and channel count go in, 1024-sample frames come out.
class AacWriter {
public:
    AacWriter(const fs::path& path, int inputRate, int inputChannels) {
        const AudioFileSettings settings = compressedSettings();
        const int rate = static_cast<int>(settings.sampleRate);

        AVFormatContext* raw = nullptr;
        // The muxer is named, not guessed from the partial file's name.
        int rc = avformat_alloc_output_context2(&raw, av_guess_format("ipod", nullptr, nullptr), nullptr, path.c_str());
        if (rc < 0 || !raw) fail("no m4a muxer", rc);
        output_.reset(raw);

        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec) fail("no AAC encoder", AVERROR_ENCODER_NOT_FOUND);
        codec_.reset(avcodec_alloc_context3(codec));
        if (!codec_) fail("out of memory", AVERROR(ENOMEM));
        // Planar float is what FFmpeg's own AAC encoder accepts; the resampler below is set to
        // produce the same format.
        codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        codec_->sample_rate = rate;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        av_channel_layout_copy(&codec_->ch_layout, &mono);
        codec_->bit_rate = static_cast<int64_t>(settings.bitRate.value_or(32000));
        // One tick per sample, so pts_ can simply count samples.
        codec_->time_base = {1, rate};
        // Must be set before avcodec_open2: MP4-type files keep the decoder configuration in the
        // header, not in the packets.
        if (output_->oformat->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        rc = avcodec_open2(codec_.get(), codec, nullptr);
        if (rc < 0) fail("can't open the AAC encoder", rc);

        stream_ = avformat_new_stream(output_.get(), nullptr);
        if (!stream_) fail("out of memory", AVERROR(ENOMEM));
        // Copied after opening, when the encoder has filled in its extradata.
        rc = avcodec_parameters_from_context(stream_->codecpar, codec_.get());
        if (rc < 0) fail("bad encoder parameters", rc);
        stream_->time_base = codec_->time_base;

        SwrContext* swr = nullptr;
        AVChannelLayout in{};
        av_channel_layout_default(&in, inputChannels > 0 ? inputChannels : 1);
        rc = swr_alloc_set_opts2(&swr, &codec_->ch_layout, AV_SAMPLE_FMT_FLTP, rate, &in, AV_SAMPLE_FMT_FLT, inputRate,
                                 0, nullptr);
        av_channel_layout_uninit(&in);
        if (rc < 0 || !swr) fail("can't convert the samples", rc);
        // Owned before swr_init, so a failing init still frees it.
        resampler_.reset(swr);
        rc = swr_init(swr);
        if (rc < 0) fail("can't convert the samples", rc);

        fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 1, codec_->frame_size > 0 ? codec_->frame_size : 1024));
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if (!fifo_ || !frame_ || !packet_) fail("out of memory", AVERROR(ENOMEM));

        rc = avio_open(&output_->pb, path.c_str(), AVIO_FLAG_WRITE);
        if (rc < 0) fail("can't create the file", rc);
        // May replace stream_->time_base with one the muxer prefers, which is why drainPackets
        // rescales timestamps.
        rc = avformat_write_header(output_.get(), nullptr);
        if (rc < 0) fail("can't write the file header", rc);
    }

    void write(const float* interleaved, std::size_t frames) {
        const auto* in = reinterpret_cast<const uint8_t*>(interleaved);
        resample(&in, static_cast<int>(frames));
        encodeWholeFrames();
    }

    void finish() {
        // Each stage is emptied in order: null input flushes the resampler's delayed samples,
        // whole frames go first, then a short last frame, and the null frame makes the encoder
        // give up what it still holds. With 2500 samples queued and a frame size of 1024, that is
        // 1024, 1024 and 452. The encoder accepts nothing after the null frame.
        resample(nullptr, 0);
        encodeWholeFrames();
        if (av_audio_fifo_size(fifo_.get()) > 0) encodeFrame(av_audio_fifo_size(fifo_.get()));
        int rc = avcodec_send_frame(codec_.get(), nullptr);
        if (rc < 0) fail("can't finish encoding", rc);
        drainPackets();
        rc = av_write_trailer(output_.get());
        if (rc < 0) fail("can't complete the file", rc);
        // Closed here rather than in OutputCloser because flushing can fail, and the deleter
        // couldn't report it.
        rc = avio_closep(&output_->pb);
        if (rc < 0) fail("can't complete the file", rc);
    }

private:
    void resample(const uint8_t** input, int frames) {
        int capacity = swr_get_out_samples(resampler_.get(), frames);
        if (capacity <= 0) return;
        converted_.resize(static_cast<std::size_t>(capacity));
        auto* out = reinterpret_cast<uint8_t*>(converted_.data());
        int produced = swr_convert(resampler_.get(), &out, capacity, input, frames);
        if (produced < 0) fail("can't convert the samples", produced);
        if (produced == 0) return;
        void* planes[1] = {converted_.data()};
        if (av_audio_fifo_write(fifo_.get(), planes, produced) < produced) fail("out of memory", AVERROR(ENOMEM));
    }

    // Leaves fewer than frame_size samples queued, and they wait for the next write or for finish.
    void encodeWholeFrames() {
        const int size = codec_->frame_size;
        while (av_audio_fifo_size(fifo_.get()) >= size) encodeFrame(size);
    }

    void encodeFrame(int samples) {
        // The encoder may still hold references to the previous buffer, so each frame gets a new
        // one; format, layout and sample count must be set before av_frame_get_buffer, which sizes
        // the buffer from them.
        av_frame_unref(frame_.get());
        frame_->nb_samples = samples;
        frame_->format = codec_->sample_fmt;
        frame_->sample_rate = codec_->sample_rate;
        av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
        int rc = av_frame_get_buffer(frame_.get(), 0);
        if (rc < 0) fail("out of memory", rc);
        if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame_->data), samples) < samples)
            fail("lost samples", AVERROR_BUG);
        frame_->pts = pts_;
        pts_ += samples;
        rc = avcodec_send_frame(codec_.get(), frame_.get());
        if (rc < 0) fail("can't encode", rc);
        drainPackets();
    }

    void drainPackets() {
        for (;;) {
            int rc = avcodec_receive_packet(codec_.get(), packet_.get());
            // EAGAIN means the encoder wants more input, EOF that it is fully drained after
            // finish's null frame.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) fail("can't encode", rc);
            av_packet_rescale_ts(packet_.get(), codec_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            // Takes over the packet's reference and leaves packet_ blank, ready for the next
            // receive.
            rc = av_interleaved_write_frame(output_.get(), packet_.get());
            if (rc < 0) fail("can't write", rc);
        }
    }

    std::unique_ptr<AVFormatContext, OutputCloser> output_;
    std::unique_ptr<AVCodecContext, media::LibAvFree> codec_;
    std::unique_ptr<SwrContext, media::LibAvFree> resampler_;
    std::unique_ptr<AVAudioFifo, media::LibAvFree> fifo_;
    std::unique_ptr<AVFrame, media::LibAvFree> frame_;
    std::unique_ptr<AVPacket, media::LibAvFree> packet_;
    AVStream* stream_ = nullptr;
    std::vector<float> converted_;
    int64_t pts_ = 0;
};

}  // namespace

fs::path partialCompressionURL(const fs::path& destination) {
    return destination.parent_path() / ("." + destination.stem().string() + "-partial.m4a");
}

void compressAudio(const fs::path& source, const fs::path& destination) {
    SndfileReader reader(source);
    compressAudio(reader, destination);
}

void compressAudio(AudioFrameReader& source, const fs::path& destination) {
    media::setUpLibAv();
    const fs::path partial = partialCompressionURL(destination);
    // Clears what an earlier interrupted run left; a missing file is no error here.
    std::error_code ignored;
    fs::remove(partial, ignored);

    {
        AacWriter writer(partial, source.sampleRate(), source.channels());
        std::vector<float> buffer;
        try {
            buffer.resize(kTransferFrames * static_cast<std::size_t>(source.channels() > 0 ? source.channels() : 1));
        } catch (const std::bad_alloc&) {
            throw AudioCompressionError("The file couldn't be saved.");
        }
        while (source.framePosition() < source.lengthInFrames()) {
            std::size_t frames = source.read(buffer.data(), kTransferFrames);
            // Ends the loop if the source runs dry before its stated length.
            if (frames == 0) break;
            writer.write(buffer.data(), frames);
        }
        writer.finish();
    }

    // On POSIX this replaces an existing destination in one step, so readers see either the old
    // file or the complete new one.
    if (std::rename(partial.c_str(), destination.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "Can't replace " + destination.filename().string());
}

}  // namespace quorvel
