#include "diarization/AudioDecoder.h"

#include <memory>
#include <string>
#include <vector>

#include "diarization/DiarizationError.h"
#include "media/LibAv.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace quorvel::diarization {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what, int code) {
    throw DiarizationError("Couldn't read the audio file " + path.filename().string() + ": " + what +
                           (code ? " (" + media::libAvErrorText(code) + ")" : ""));
}

// Rates audio files really use lie between telephone-grade 8 kHz and studio 384 kHz. Outside a wide
// margin around them a rate is a damaged header, and converting from it would take unbounded memory
// and time (the resampler's filter grows with the ratio of the two rates).
constexpr int kLowestRate = 1000;
constexpr int kHighestRate = 768000;

bool plausibleRate(int rate) { return rate >= kLowestRate && rate <= kHighestRate; }

class Decoder {
public:
    Decoder(const std::filesystem::path& path, int rate, const std::function<void(const float*, std::size_t)>& sink)
        : path_(path), rate_(rate), sink_(sink) {}
    ~Decoder() { av_channel_layout_uninit(&inLayout_); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    void run() {
        open();
        std::unique_ptr<AVPacket, media::LibAvFree> packet(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!packet || !frame_) fail(path_, "out of memory", 0);
        for (;;) {
            int read = av_read_frame(format_.get(), packet.get());
            if (read == AVERROR_EOF) break;
            if (read < 0) fail(path_, "read error", read);
            if (packet->stream_index == stream_) {
                int sent = avcodec_send_packet(codec_.get(), packet.get());
                if (sent < 0 && sent != AVERROR(EAGAIN)) fail(path_, "decode error", sent);
                drainFrames();
            }
            av_packet_unref(packet.get());
        }
        avcodec_send_packet(codec_.get(), nullptr);
        drainFrames();
        flushResampler();
    }

private:
    void open() {
        AVFormatContext* raw = nullptr;
        int rc = avformat_open_input(&raw, path_.c_str(), nullptr, nullptr);
        if (rc < 0) fail(path_, "can't open", rc);
        format_.reset(raw);
        // The header alone gives the rate of most files; refuse an absurd one before probing decodes with it.
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            const AVCodecParameters* p = format_->streams[i]->codecpar;
            if (p->codec_type == AVMEDIA_TYPE_AUDIO && p->sample_rate != 0 && !plausibleRate(p->sample_rate))
                fail(path_, "unsupported sample rate " + std::to_string(p->sample_rate), 0);
        }
        rc = avformat_find_stream_info(format_.get(), nullptr);
        if (rc < 0) fail(path_, "no stream information", rc);
        const AVCodec* codec = nullptr;
        stream_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (stream_ < 0 || !codec) fail(path_, "no audio stream", stream_ < 0 ? stream_ : 0);
        if (!plausibleRate(format_->streams[stream_]->codecpar->sample_rate))
            fail(path_, "unsupported sample rate " + std::to_string(format_->streams[stream_]->codecpar->sample_rate),
                 0);
        codec_.reset(avcodec_alloc_context3(codec));
        if (!codec_) fail(path_, "out of memory", 0);
        rc = avcodec_parameters_to_context(codec_.get(), format_->streams[stream_]->codecpar);
        if (rc < 0) fail(path_, "bad codec parameters", rc);
        rc = avcodec_open2(codec_.get(), codec, nullptr);
        if (rc < 0) fail(path_, "can't open the decoder", rc);
    }

    // A stream may change its layout, sample format or rate from one frame to the next (a stereo
    // stretch followed by a mono one); the resampler only ever reads what it was made for.
    bool resamplerFits(const AVFrame& frame) const {
        return resampler_ && frame.format == inFormat_ && frame.sample_rate == inRate_ &&
               av_channel_layout_compare(&frame.ch_layout, &inLayout_) == 0;
    }

    void makeResampler(const AVFrame& frame) {
        if (!plausibleRate(frame.sample_rate))
            fail(path_, "unsupported sample rate " + std::to_string(frame.sample_rate), 0);
        if (frame.format < 0 || !av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame.format)))
            fail(path_, "unknown sample format", 0);
        if (frame.ch_layout.nb_channels <= 0) fail(path_, "a frame without channels", 0);
        flushResampler();
        resampler_.reset();
        av_channel_layout_uninit(&inLayout_);
        if (av_channel_layout_copy(&inLayout_, &frame.ch_layout) < 0) fail(path_, "out of memory", 0);
        inFormat_ = frame.format;
        inRate_ = frame.sample_rate;
        AVChannelLayout in{};
        if (frame.ch_layout.nb_channels > 0 && frame.ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_copy(&in, &frame.ch_layout);
        } else {
            av_channel_layout_default(&in, frame.ch_layout.nb_channels > 0 ? frame.ch_layout.nb_channels : 1);
        }
        AVChannelLayout out = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* raw = nullptr;
        int rc = swr_alloc_set_opts2(&raw, &out, AV_SAMPLE_FMT_FLT, rate_, &in,
                                     static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
        av_channel_layout_uninit(&in);
        if (rc < 0 || !raw) fail(path_, "can't convert the samples", rc);
        resampler_.reset(raw);
        rc = swr_init(raw);
        if (rc < 0) fail(path_, "can't convert the samples", rc);
    }

    void drainFrames() {
        for (;;) {
            int rc = avcodec_receive_frame(codec_.get(), frame_.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) fail(path_, "decode error", rc);
            if (!resamplerFits(*frame_)) makeResampler(*frame_);
            convert(const_cast<const uint8_t**>(frame_->extended_data), frame_->nb_samples);
            av_frame_unref(frame_.get());
        }
    }

    void convert(const uint8_t** input, int inputSamples) {
        int capacity = swr_get_out_samples(resampler_.get(), inputSamples);
        if (capacity <= 0) return;
        buffer_.resize(static_cast<std::size_t>(capacity));
        uint8_t* out = reinterpret_cast<uint8_t*>(buffer_.data());
        int produced = swr_convert(resampler_.get(), &out, capacity, input, inputSamples);
        if (produced < 0) fail(path_, "can't convert the samples", produced);
        if (produced > 0) sink_(buffer_.data(), static_cast<std::size_t>(produced));
    }

    void flushResampler() {
        if (resampler_) convert(nullptr, 0);
    }

    std::filesystem::path path_;
    int rate_;
    const std::function<void(const float*, std::size_t)>& sink_;
    std::unique_ptr<AVFormatContext, media::LibAvFree> format_;
    std::unique_ptr<AVCodecContext, media::LibAvFree> codec_;
    std::unique_ptr<AVFrame, media::LibAvFree> frame_;
    std::unique_ptr<SwrContext, media::LibAvFree> resampler_;
    std::vector<float> buffer_;
    int stream_ = -1;
    AVChannelLayout inLayout_{};
    int inFormat_ = -1;
    int inRate_ = 0;
};

}  // namespace

void decodeAudio(const std::filesystem::path& path, int sampleRate,
                 const std::function<void(const float*, std::size_t)>& sink) {
    media::setUpLibAv();
    Decoder(path, sampleRate, sink).run();
}

}  // namespace quorvel::diarization
