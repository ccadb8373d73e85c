// Encoders and decoders of the audio stand-in's codec numbers, over FFmpeg's libavcodec, and a
// WAV writer for playback (there is no sound card here).
#pragma once

#include "siblings/include/VoxlaneAbi.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;

namespace voxlane {

// Encodes interleaved 16-bit PCM at the format's rate and channels into the codec's frames.
class Encoder {
public:
    ~Encoder();
    // false when the codec number is unknown or the codec refuses the format.
    bool Open(const AUDIO_PARAM& p);
    // Takes any number of sample frames; each complete encoded frame goes to out.
    void Encode(const int16_t* pcm, int frames, const std::function<void(const uint8_t*, int)>& out);

private:
    void EncodeChunk(const int16_t* pcm, int frames, const std::function<void(const uint8_t*, int)>& out);
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_pkt = nullptr;
    int m_codec = 0;
    int m_channels = 1;
    int m_frameSize = 0;            // samples per encoded frame, 0: any
    std::vector<int16_t> m_pending; // samples waiting for a whole frame
    int m_pts = 0;
};

// Decodes the codec's byte stream, given in pieces of any size, into interleaved 16-bit PCM.
class Decoder {
public:
    ~Decoder();
    bool Open(const AUDIO_PARAM& p);
    void Decode(const uint8_t* data, int n, const std::function<void(const int16_t*, int frames, int channels)>& out);

private:
    void SendPacket(const uint8_t* data, int n, const std::function<void(const int16_t*, int, int)>& out);
    AVCodecContext* m_ctx = nullptr;
    AVCodecParserContext* m_parser = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_pkt = nullptr;
    int m_codec = 0;
    int m_unit = 1;              // byte multiple a sample-stream decoder takes
    std::vector<uint8_t> m_rest; // bytes short of one unit
    std::vector<int16_t> m_pcm;
};

// A 16-bit PCM WAV file whose sizes are written when it is closed.
class WavWriter {
public:
    ~WavWriter() { Close(); }
    bool Open(const std::string& path, int rate, int channels);
    void Write(const int16_t* pcm, int frames, int channels);
    void Close();
    bool IsOpen() const { return m_file != nullptr; }

private:
    FILE* m_file = nullptr;
    int m_channels = 1;
    int m_rate = 8000;
    uint32_t m_bytes = 0;
};

// Reads a 16-bit PCM WAV file: its samples, rate and channels; false when it is not one.
bool ReadWav(const std::string& path, std::vector<int16_t>* samples, int* rate, int* channels);

} // namespace voxlane
