/*
 * Wraps libav's set-up, error text and release functions so owners elsewhere can hold its objects
 * in std::unique_ptr with LibAvFree as the deleter.
 */
#include "media/LibAv.h"

#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

namespace quorvel::media {

void setUpLibAv() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

std::string libAvErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Most of these functions take the address of the pointer and null it; here that clears just the
// by-value parameter, not the caller's copy.
void LibAvFree::operator()(AVFormatContext* context) const { avformat_close_input(&context); }
void LibAvFree::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
void LibAvFree::operator()(AVPacket* packet) const { av_packet_free(&packet); }
void LibAvFree::operator()(AVFrame* frame) const { av_frame_free(&frame); }
void LibAvFree::operator()(SwrContext* resampler) const { swr_free(&resampler); }
void LibAvFree::operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }

}  // namespace quorvel::media
