#include "KeyFrameSets.h"

#include "siblings/include/StandInBytes.h"

#include <algorithm>

namespace rtsp {

namespace {

constexpr size_t kSetsPerType = 4;      // kept per type: the aggregation packet stays below 64 KiB
constexpr uint16_t kPointWindow = 1024; // insert points older than this many packets are forgotten
constexpr size_t kMaxPoints = 64;

} // namespace

bool KeyFrameSets::IsSet(int type) const
{
    return m_codec == 1 ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
}

bool KeyFrameSets::IsPicture(int type) const { return m_codec == 1 ? (type >= 1 && type <= 5) : type <= 31; }

bool KeyFrameSets::IsKey(int type) const { return m_codec == 1 ? type == 5 : (type >= 16 && type <= 23); }

int KeyFrameSets::SetSlot(int type) const { return m_codec == 1 ? type - 6 : type - 32; }

void KeyFrameSets::Reset(int codec, const std::vector<std::vector<unsigned char>>& sets, bool hasSsrc, uint32_t ssrc)
{
    *this = KeyFrameSets();
    m_codec = codec == 1 || codec == 2 ? codec : 0;
    m_haveSsrc = hasSsrc;
    m_ssrc = ssrc;
    if (m_codec == 0)
        return;
    const size_t header = m_codec == 1 ? 1 : 2;
    for (const auto& s : sets) {
        if (s.size() <= header || s.size() > kMaxSetBytes)
            continue;
        const int type = m_codec == 1 ? (s[0] & 0x1F) : ((s[0] >> 1) & 0x3F);
        if (IsSet(type) && m_sets[SetSlot(type)].size() < kSetsPerType)
            m_sets[SetSlot(type)].push_back(s);
    }
}

// Sets seen in band since the last picture replace the kept ones of their type.
void KeyFrameSets::Merge()
{
    for (int slot = 0; slot < 3; ++slot) {
        if (m_pending[slot].empty())
            continue;
        m_sets[slot].swap(m_pending[slot]);
        m_pending[slot].clear();
    }
}

// One NAL unit of the packet, in order; nal is null for the start of a fragmented one.
void KeyFrameSets::Nal(int type, const unsigned char* nal, size_t len)
{
    if (IsSet(type)) {
        const int slot = SetSlot(type);
        if (nal == nullptr || len <= (m_codec == 1 ? 1u : 2u) || len > kMaxSetBytes)
            return; // fragmented or out of bounds: not kept, and it does not count as carried
        m_seen[slot] = true;
        auto& pending = m_pending[slot];
        const std::vector<unsigned char> set(nal, nal + len);
        if (pending.size() < kSetsPerType && std::find(pending.begin(), pending.end(), set) == pending.end())
            pending.push_back(set);
        return;
    }
    if (!IsPicture(type))
        return;
    Merge();
    // Only the first NAL unit of a key picture decides (a picture may have many slices).
    if (IsKey(type) && !(m_keyDone && m_keyTs == m_ts)) {
        for (int slot = 0; slot < 3; ++slot)
            if (!m_sets[slot].empty() && !m_seen[slot])
                m_insert = true;
        m_keyDone = true;
        m_keyTs = m_ts;
    }
    for (bool& s : m_seen)
        s = false;
}

void KeyFrameSets::Build(const unsigned char* pkt, uint16_t seq, std::vector<unsigned char>* ap) const
{
    ap->assign(pkt, pkt + 12);
    (*ap)[0] = 0x80; // no padding, extension or CSRC list
    (*ap)[1] = static_cast<unsigned char>(pkt[1] & 0x7F);
    KvPutBe16(ap->data() + 2, seq);
    if (m_codec == 1) {
        unsigned char nri = 0;
        for (const auto& slot : m_sets)
            for (const auto& s : slot)
                nri = std::max<unsigned char>(nri, s[0] & 0x60);
        ap->push_back(static_cast<unsigned char>(nri | 24)); // STAP-A
    } else {
        unsigned char tid = 7;
        for (const auto& slot : m_sets)
            for (const auto& s : slot)
                tid = std::min<unsigned char>(tid, s[1] & 7);
        ap->push_back(48 << 1); // AP, layer 0
        ap->push_back(tid == 0 ? 1 : tid);
    }
    for (const auto& slot : m_sets)
        for (const auto& s : slot) {
            ap->push_back(static_cast<unsigned char>(s.size() >> 8));
            ap->push_back(static_cast<unsigned char>(s.size()));
            ap->insert(ap->end(), s.begin(), s.end());
        }
}

bool KeyFrameSets::Take(unsigned char* pkt, size_t len, size_t off, size_t n, std::vector<unsigned char>* ap)
{
    if (m_codec == 0 || len < 12 || off > len || n > len - off || n == 0)
        return false;
    const uint32_t ssrc = KvGetBe32(pkt + 8);
    if (!m_haveSsrc) {
        m_haveSsrc = true;
        m_ssrc = ssrc;
    }
    if (ssrc != m_ssrc)
        return false;
    const uint16_t seq = KvGetBe16(pkt + 2);
    m_ts = KvGetBe32(pkt + 4);
    if (!m_haveSeq || static_cast<int16_t>(seq - m_lastSeq) > 0)
        m_lastSeq = seq;
    m_haveSeq = true;
    m_points.erase(std::remove_if(m_points.begin(), m_points.end(),
                                  [&](uint16_t p) { return static_cast<uint16_t>(m_lastSeq - p) > kPointWindow; }),
                   m_points.end());
    // A packet that the server sent before an insert point (one late) keeps the shift of its time.
    uint16_t later = 0;
    for (uint16_t p : m_points)
        later = static_cast<uint16_t>(later + (static_cast<int16_t>(p - seq) > 0 ? 1 : 0));
    uint16_t shift = static_cast<uint16_t>(m_inserted - later);

    m_insert = false;
    const unsigned char* pl = pkt + off;
    if (m_codec == 1) {
        const int type = pl[0] & 0x1F;
        if (type >= 1 && type <= 23) {
            Nal(type, pl, n);
        } else if (type == 24 || type == 25) { // STAP-A, STAP-B (after its 16-bit DON)
            for (size_t i = type == 24 ? 1 : 3; i + 2 <= n;) {
                const size_t s = KvGetBe16(pl + i);
                i += 2;
                if (s == 0 || s > n - i)
                    break;
                Nal(pl[i] & 0x1F, pl + i, s);
                i += s;
            }
        } else if ((type == 28 || type == 29) && n >= 2 && (pl[1] & 0x80)) { // FU-A/B start
            Nal(pl[1] & 0x1F, nullptr, 0);
        }
    } else if (n >= 2) {
        const int type = (pl[0] >> 1) & 0x3F;
        if (type < 48) {
            Nal(type, pl, n);
        } else if (type == 48) { // AP
            for (size_t i = 2; i + 2 <= n;) {
                const size_t s = KvGetBe16(pl + i);
                i += 2;
                if (s < 2 || s > n - i)
                    break;
                Nal((pl[i] >> 1) & 0x3F, pl + i, s);
                i += s;
            }
        } else if (type == 49 && n >= 3 && (pl[2] & 0x80)) { // FU start
            Nal(pl[2] & 0x3F, nullptr, 0);
        }
    }
    if (m_insert) {
        Build(pkt, static_cast<uint16_t>(seq + shift), ap);
        ++m_inserted;
        ++shift;
        if (m_points.size() >= kMaxPoints)
            m_points.erase(m_points.begin());
        m_points.push_back(seq);
    }
    const uint16_t out = static_cast<uint16_t>(seq + shift);
    KvPutBe16(pkt + 2, out);
    return m_insert;
}

} // namespace rtsp
