#pragma once

#include <string>

extern "C" {
struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct SwrContext;
struct AVAudioFifo;
}

namespace quorvel::media {

// The one process-wide set-up of libav, done before any use: only errors reach stderr (libav otherwise
// prints notes such as "Estimating duration from bitrate"). Safe to call from any thread, any number of times.
void setUpLibAv();

// libav's text for one of its error codes.
std::string libAvErrorText(int code);

// Frees what libav allocated, for std::unique_ptr. An AVFormatContext freed here is an opened input.
struct LibAvFree {
    void operator()(AVFormatContext* context) const;
    void operator()(AVCodecContext* context) const;
    void operator()(AVPacket* packet) const;
    void operator()(AVFrame* frame) const;
    void operator()(SwrContext* resampler) const;
    void operator()(AVAudioFifo* fifo) const;
};

}  // namespace quorvel::media
