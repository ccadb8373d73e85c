// One output file of the conversion stand-in: H.264 or H.265 access units written into a
// container by libavformat (stream copy), with time stamps from the stream. The file begins at
// the first key picture that carries its parameter sets; its index is written when it is
// finished.
#pragma once

#include "MediaStream.h"

#include <cstdint>
#include <cstdio>
#include <vector>

struct AVFormatContext;
struct AVIOContext;
struct AVStream;

namespace remuxel {

// Once per load: silences FFmpeg's log output and keeps FFmpeg's libraries loaded for the rest
// of the process.
void PrepareFfmpeg();

// libavformat's muxer for a target type (see RemuxelAbi.h).
const char* MuxerFor(int targetType);

class MediaWriter {
public:
    // The head's picture size and frame rate stand in where the stream does not tell them.
    MediaWriter(kvmedia::Codec codec, int targetType, int headWidth, int headHeight, int frameRate);
    ~MediaWriter();
    MediaWriter(const MediaWriter&) = delete;
    MediaWriter& operator=(const MediaWriter&) = delete;

    // Writes into the file, which the writer closes. Parameter sets seen before (a switch)
    // are kept for the new file.
    void Open(std::FILE* file);
    // One access unit with its time stamp in milliseconds; false when writing failed.
    bool AccessUnit(const uint8_t* au, size_t n, uint32_t stampMs);
    // Writes the last frame and the index and closes the file; false when that failed.
    bool Finish();
    bool Started() const { return m_fmt != nullptr; }

private:
    bool Begin(const uint8_t* au, size_t n);
    bool WriteHeld(int64_t durationMs);
    void Close();

    kvmedia::Codec m_codec;
    int m_targetType, m_headWidth, m_headHeight, m_rate;
    std::FILE* m_file = nullptr;
    AVFormatContext* m_fmt = nullptr;
    AVIOContext* m_io = nullptr;
    AVStream* m_st = nullptr;
    bool m_failed = false;
    std::vector<uint8_t> m_paramSets;
    // The frame written last is held until the next one gives its duration.
    std::vector<uint8_t> m_held;
    bool m_haveHeld = false, m_heldKey = false;
    int64_t m_heldPts = 0, m_lastStep = 0, m_firstStamp = 0;
};

} // namespace remuxel
