// An in-process peer for the live latency over RTSP: libavformat reads the stream over TCP and
// libavcodec decodes it, both set up for low delay as their users do for live view
// (fflags nobuffer, flags low_delay, no stream probing), and each decoded picture is timed as
// it leaves the decoder, the point at which the library's display callback sees its pictures.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// For each frame of a clip file in decode order, the decode index of the frame after whose input
// libavcodec gives that frame's picture out, fed one frame at a time: the earliest moment a
// decoder that keeps to the standard's reordering can show it. Empty when the file cannot be
// decoded.
std::vector<int> DecoderOutputAfter(const std::string& file);

class AvRtspReader {
public:
    struct Picture {
        int number;   // what the picture's luma says (the reader's function), -1 when unreadable
        long long ns; // CLOCK_MONOTONIC when the decoder gave it out
    };
    // Reads the number drawn into a picture from its luma plane (width, height, line size).
    using NumberOf = std::function<int(const unsigned char* luma, int width, int height, int lineSize)>;

    ~AvRtspReader() { Stop(); }
    // Opens the stream and starts reading on a thread of its own; false when it cannot open it.
    bool Start(const std::string& url, NumberOf numberOf);
    void Stop();
    std::vector<Picture> Pictures();

private:
    void Run();

    std::string m_url;
    NumberOf m_numberOf;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<Picture> m_pictures;
    void* m_fmt = nullptr; // AVFormatContext, opened by Start
};
