// Parameter sets ahead of every key frame of an H.264 or H.265 RTP stream.
//
// The last VPS, SPS and PPS seen are kept, from the SDP or from the stream (sets in band
// replace those of the same type). A key frame (H.264 IDR, H.265 IRAP) that has not had all
// of them since the previous picture gets them first, as one aggregation packet of the
// stream's payload format (STAP-A, or AP) with the key frame's time stamp and SSRC; a key frame
// whose access unit already carries them passes untouched. Sequence numbers after an inserted
// packet move up by one, so that what goes out has neither a gap nor a duplicate that the
// server did not send. Only the packets of one SSRC are looked at (the announced one, else the
// first seen); others pass untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtsp {

class KeyFrameSets {
public:
    enum { kMaxSetBytes = 4096 }; // a longer set from the server is not kept

    // codec: 1 H.264, 2 H.265; anything else passes every packet untouched. sets: NAL units
    // without start codes (the SDP's); ssrc is followed when hasSsrc.
    void Reset(int codec, const std::vector<std::vector<unsigned char>>& sets, bool hasSsrc, uint32_t ssrc);

    // One RTP packet whose header the caller has checked (payload at off, n bytes). Its
    // sequence number may be rewritten in place. True when *ap now holds a packet to deliver
    // before it.
    bool Take(unsigned char* pkt, size_t len, size_t off, size_t n, std::vector<unsigned char>* ap);

private:
    void Nal(int type, const unsigned char* nal, size_t len);
    void Merge();
    bool IsSet(int type) const;
    bool IsPicture(int type) const;
    bool IsKey(int type) const;
    int SetSlot(int type) const; // 0 VPS, 1 SPS, 2 PPS
    void Build(const unsigned char* pkt, uint16_t seq, std::vector<unsigned char>* ap) const;

    int m_codec = 0;
    bool m_haveSsrc = false;
    uint32_t m_ssrc = 0;
    std::vector<std::vector<unsigned char>> m_sets[3];    // kept, by slot
    std::vector<std::vector<unsigned char>> m_pending[3]; // in band since the last picture
    bool m_seen[3] = {};                                  // slots seen since the last picture
    bool m_keyDone = false;
    uint32_t m_keyTs = 0;
    bool m_insert = false; // the packet being read needs the sets first
    uint32_t m_ts = 0;
    uint16_t m_inserted = 0;        // packets inserted so far (wrapping)
    std::vector<uint16_t> m_points; // server's sequence numbers of recent key frames with an insert
    bool m_haveSeq = false;
    uint16_t m_lastSeq = 0;
};

} // namespace rtsp
