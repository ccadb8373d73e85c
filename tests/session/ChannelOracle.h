// The device's side of the channel records, written from the record tables: network records
// built with the simulator's fill pattern (tools/devsim/sim/alarm.py), and the host records
// they must become, filled field by field through the public header's names.
#pragma once

#include "Korvantis.h"
#include "common/HexText.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace oracle {

using Bytes = std::vector<uint8_t>;

// A field of a packed record as a plain value (the test macros bind references, which a
// packed field may be too unaligned for).
template <class T>
T V(T v)
{
    return v;
}

// Byte k of a record with this seed: (31 k + seed) & 0xFF; picture i byte j: (j + 13 i + seed) & 0xFF.
inline Bytes Fill(size_t n, int seed)
{
    Bytes b(n);
    for (size_t k = 0; k < n; ++k)
        b[k] = static_cast<uint8_t>((31 * k + static_cast<size_t>(seed)) & 0xFF);
    return b;
}
inline Bytes Picture(int i, size_t n, int seed)
{
    Bytes b(n);
    for (size_t j = 0; j < n; ++j)
        b[j] = static_cast<uint8_t>((j + 13 * static_cast<size_t>(i) + static_cast<size_t>(seed)) & 0xFF);
    return b;
}
inline void PutBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void PutBe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline uint32_t Be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

struct AlarmSpec {
    int seed = 0;
    std::vector<uint32_t> pictures;
    int count = -1;                 // -1: the number of pictures
    const uint16_t* rect = nullptr; // 4 thousandths for every rectangle, or the fill pattern
    uint32_t lengthField = 756;
};

// The network record of an alarm frame, pictures behind it.
inline Bytes NetAlarm(const AlarmSpec& s)
{
    Bytes r = Fill(756, s.seed);
    PutBe32(&r[0], s.lengthField);
    auto putRect = [&](size_t at) {
        for (int i = 0; i < 4 && s.rect; ++i)
            PutBe16(&r[at + 2 * i], s.rect[i]);
    };
    putRect(0x48);
    PutBe32(&r[0x128], static_cast<uint32_t>(s.count >= 0 ? s.count : static_cast<int>(s.pictures.size())));
    for (size_t i = 0; i < 6; ++i) {
        const size_t e = 0x12C + 76 * i;
        PutBe32(&r[e], i < s.pictures.size() ? s.pictures[i] : 0);
        putRect(e + 0x2C);
        putRect(e + 0x34);
    }
    for (size_t i = 0; i < s.pictures.size(); ++i) {
        Bytes p = Picture(static_cast<int>(i), s.pictures[i], s.seed);
        r.insert(r.end(), p.begin(), p.end());
    }
    return r;
}

inline KV_ALARM_RECT Rect(const uint8_t* p)
{
    KV_ALARM_RECT r;
    r.fX = Be16(p) * 0.001f;
    r.fY = Be16(p + 2) * 0.001f;
    r.fWidth = Be16(p + 4) * 0.001f;
    r.fHeight = Be16(p + 6) * 0.001f;
    return r;
}

// The host record of a network alarm record, by the table; picture pointers NULL.
inline ALARM_INFO_RECORD HostAlarm(const uint8_t* n)
{
    ALARM_INFO_RECORD h;
    std::memset(&h, 0, sizeof h);
    h.dwSize = 860;
    h.dwAlarmType = Be32(n + 0x004);
    std::memcpy(h.byData008, n + 0x008, 5);
    h.wYear = Be16(n + 0x010);
    std::memcpy(h.byTime, n + 0x012, 8);
    std::memcpy(h.byData01A, n + 0x01A, 2);
    h.wMilliSec = Be16(n + 0x01C);
    std::memcpy(h.byData020, n + 0x020, 5);
    h.struRect = Rect(n + 0x048);
    std::memcpy(h.byData058, n + 0x050, 16);
    std::memcpy(h.byData068, n + 0x060, 16);
    h.dwValue078 = Be32(n + 0x070);
    std::memcpy(h.byData07C, n + 0x074, 3);
    h.wValue080 = Be16(n + 0x078);
    h.wValue082 = Be16(n + 0x07A);
    h.byValue084 = n[0x07C];
    std::memcpy(h.byData088, n + 0x080, 16);
    std::memcpy(h.byData0A8, n + 0x0A0, 48);
    std::memcpy(h.byData0D8, n + 0x0D0, 48);
    std::memcpy(h.byData108, n + 0x100, 2);
    h.dwPicNum = Be32(n + 0x128);
    for (int i = 0; i < 6; ++i) {
        const uint8_t* e = n + 0x12C + 76 * i;
        ALARM_PICTURE_ENTRY& p = h.struPicInfo[i];
        p.dwPicLen = Be32(e);
        p.byPicType = e[0x04];
        p.dwValue08 = Be32(e + 0x08);
        std::memcpy(p.byData0C, e + 0x0C, 32);
        p.struRect1 = Rect(e + 0x2C);
        p.struRect2 = Rect(e + 0x34);
    }
    return h;
}

inline Bytes NetTraffic(int seed, uint32_t lengthField = 368)
{
    Bytes r = Fill(368, seed);
    PutBe32(&r[0], lengthField);
    return r;
}

inline TRAFFIC_INFO_RECORD HostTraffic(const uint8_t* n)
{
    TRAFFIC_INFO_RECORD h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.byData004, n + 0x004, 48);
    std::memcpy(h.byData064, n + 0x064, 4);
    h.dwValue068 = Be32(n + 0x068);
    for (int i = 0; i < 7; ++i)
        h.wValue06C[i] = Be16(n + 0x06C + 2 * i);
    std::memcpy(h.byData07A, n + 0x07A, 2);
    h.dwValue07C = Be32(n + 0x07C);
    for (int i = 0; i < 6; ++i) {
        const uint8_t* e = n + 0x080 + 36 * i;
        TRAFFIC_LANE_ENTRY& l = h.struLane[i];
        l.byLane = e[0];
        std::memcpy(l.byData01, e + 1, 3);
        for (int k = 0; k < 3; ++k) {
            l.wValue04[k] = Be16(e + 0x04 + 2 * k);
            l.wValue0E[k] = Be16(e + 0x0E + 2 * k);
        }
        std::memcpy(l.byData0A, e + 0x0A, 4);
        std::memcpy(l.byData14, e + 0x14, 16);
    }
    std::memcpy(h.byData158, n + 0x158, 24);
    return h;
}

// A fisheye message: first value, info type, data length, placeholder, 64 filler bytes, data.
inline Bytes NetFish(uint32_t value, uint32_t info, const Bytes& data, int dataLen = -1, int seed = 0)
{
    Bytes r(16);
    PutBe32(&r[0], value);
    PutBe32(&r[4], info);
    PutBe32(&r[8], static_cast<uint32_t>(dataLen >= 0 ? dataLen : static_cast<int>(data.size())));
    Bytes f = Fill(64, seed);
    r.insert(r.end(), f.begin(), f.end());
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

inline std::string Hex(const Bytes& b) { return HexText(b.data(), b.size()); }

} // namespace oracle
