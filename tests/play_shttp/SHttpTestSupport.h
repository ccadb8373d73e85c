// Helpers of the private streaming transport tests: an event recorder for the stream data
// callback, the simulator's byte pattern and big-endian writers.
#pragma once

#include "play/SHttpStreamTrans.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct StreamEvent {
    int type;
    int state;
    std::string data;
};

// Collects every event; data events may be merged into one byte string for integrity checks.
class EventRecorder {
public:
    static int Callback(int type, int state, unsigned char* data, int length, void* user)
    {
        auto* self = static_cast<EventRecorder*>(user);
        std::lock_guard<std::mutex> lock(self->m_lock);
        if (type == STREAM_DATA && state == STREAM_STATE_DATA && self->m_merge) {
            self->m_bytes.append(reinterpret_cast<char*>(data), static_cast<size_t>(length));
            ++self->m_dataEvents;
        } else {
            self->m_events.push_back({type, state, data ? std::string(reinterpret_cast<char*>(data), length) : ""});
        }
        self->m_cv.notify_all();
        return 0;
    }

    void MergeData(bool merge) { m_merge = merge; }

    // Waits until pred() holds (under the lock) or the time is up.
    template <class Pred>
    bool WaitFor(Pred pred, int ms)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(); });
    }
    bool WaitEvents(size_t n, int ms)
    {
        return WaitFor([&] { return m_events.size() >= n; }, ms);
    }
    bool WaitBytes(size_t n, int ms)
    {
        return WaitFor([&] { return m_bytes.size() >= n; }, ms);
    }
    std::vector<StreamEvent> Events()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_events;
    }
    std::string Bytes()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_bytes;
    }
    size_t DataEvents()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_dataEvents;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<StreamEvent> m_events;
    std::string m_bytes;
    size_t m_dataEvents = 0;
    bool m_merge = true;
};

// The simulator's data pattern: byte i of a stream is i mod 251.
inline std::string Pattern(size_t offset, size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((offset + i) % 251);
    return s;
}

inline std::string Be32(uint32_t v)
{
    std::string s(4, '\0');
    s[0] = static_cast<char>(v >> 24);
    s[1] = static_cast<char>(v >> 16);
    s[2] = static_cast<char>(v >> 8);
    s[3] = static_cast<char>(v);
    return s;
}

inline uint32_t GetBe32(const std::string& s, size_t at)
{
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

inline std::string Block(uint32_t type, const std::string& payload)
{
    return Be32(static_cast<uint32_t>(payload.size() + 8)) + Be32(type) + payload;
}

inline std::string HeadBlock(const std::string& head, uint32_t lengthField)
{
    return Block(DEF_DVR_NEEDRECVHEADER, std::string(12, '\0') + Be32(lengthField) + head);
}

// A live frame of packaging type 4: prefix, little-endian length, packet with its mark.
inline std::string LiveFrame(size_t total, unsigned char b0 = 0x03, unsigned char b1 = 0, bool markB = false,
                             char fill = 'p')
{
    std::string f(total, fill);
    f[0] = static_cast<char>(b0);
    f[1] = static_cast<char>(b1);
    f[2] = static_cast<char>(total & 0xff);
    f[3] = static_cast<char>((total >> 8) & 0xff);
    const char* mark = markB ? "\x11\x22\x33\x44" : "\x55\x66\x77\x88";
    for (int i = 0; i < 4; ++i)
        f[12 + i] = mark[i];
    return f;
}
