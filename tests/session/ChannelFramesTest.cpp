// The frame reader over a byte stream, and the record converters against the record tables.
#include "session/ChannelFrames.h"
#include "session/ChannelOracle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using oracle::Bytes;

// A device's byte stream as the reader sees it: reads take bytes in order and fail at its end.
struct ByteSource {
    Bytes data;
    // Stays at or below data.size(), so the subtraction in the read can't wrap.
    size_t pos = 0;
    // Gives the reader all of count or nothing, as the number read or -1. A request larger than
    // the reader's own capacity fails too, which exposes a reader that asks for more than its
    // buffer holds.
    int operator()(unsigned char* buffer, int capacity, int count)
    {
        if (count > capacity || data.size() - pos < static_cast<size_t>(count)) {
            // A failed read uses up the stream, so the next length read fails as well. That is how
            // a record cut short is followed by kLengthFailed.
            pos = data.size();
            return -1;
        }
        std::memcpy(buffer, data.data() + pos, static_cast<size_t>(count));
        pos += static_cast<size_t>(count);
        return count;
    }
};

Bytes Be32(uint32_t v)
{
    Bytes b(4);
    oracle::PutBe32(b.data(), v);
    return b;
}
// The length counts itself and the type as well as the record: a 10-byte record gives 18, and a
// bare length of 4 is a keep-alive.
Bytes Frame(uint32_t type, const Bytes& record)
{
    Bytes f = Be32(static_cast<uint32_t>(8 + record.size()));
    Bytes t = Be32(type);
    f.insert(f.end(), t.begin(), t.end());
    f.insert(f.end(), record.begin(), record.end());
    return f;
}
// Joins the parts in order, so a case can put bare lengths and broken pieces between whole frames.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

using R = CFrameReader::Result;

// One stream with the results it must give step by step. A lastType of 0 means that no frame was
// completed, and finalBuffer shows whether the buffer grew on the way.
struct ReaderCase {
    const char* name;
    Bytes stream;
    std::vector<R> results; // every step until the stream is exhausted (then kLengthFailed)
    uint32_t lastType;
    uint32_t finalBuffer;
};

TEST(FrameReader, StepsThroughStreams)
{
    const Bytes rec10(10, 0x5A);
    // The buffer starts at 2048 and grows to the frame's length plus 2048: 5000 gives 7048. In the
    // case at the bound it has already grown when the record turns out to be missing, so the
    // larger size stays although the frame is dropped. In the incomplete type case the length 6
    // leaves 2 bytes, which are consumed, so the frame behind them is still read whole.
    const ReaderCase cases[] = {
        {"keep-alive then a frame", Cat({Be32(4), Frame(170, rec10)}), {R::kKeepAlive, R::kFrame}, 170, 2048},
        // A length below 4 reads nothing more: the next 4 bytes are the next length.
        {"short lengths", Cat({Be32(0), Be32(3), Frame(991, rec10)}), {R::kIgnored, R::kIgnored, R::kFrame}, 991, 2048},
        {"incomplete type", Cat({Be32(6), Bytes{1, 2}, Frame(2, {})}), {R::kDropped, R::kFrame}, 2, 2048},
        {"record cut short", Cat({Be32(100), Bytes(20, 1)}), {R::kDropped}, 0, 2048},
        {"5000-byte frame grows the buffer", Frame(170, Bytes(4992, 7)), {R::kFrame}, 170, 7048},
        {"frame over the bound", Cat({Be32(kChannelFrameMaxLength + 1), Frame(170, rec10)}), {R::kTooLong}, 0, 2048},
        {"frame at the bound",
         Cat({Be32(kChannelFrameMaxLength), Bytes(8, 0)}),
         {R::kDropped},
         0,
         kChannelFrameMaxLength + 2048},
        {"huge length", Cat({Be32(0xFFFFFFFFu)}), {R::kTooLong}, 0, 2048},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        CFrameReader reader(kChannelFrameInitialBuffer, true);
        ASSERT_TRUE(reader.Allocate());
        ByteSource src{c.stream};
        uint32_t lastType = 0;
        for (R want : c.results) {
            const R got = reader.Next(src);
            // Fatal, because after one wrong step the stream position no longer matches the
            // remaining results.
            ASSERT_EQ(got, want);
            if (got == R::kFrame)
                lastType = reader.FrameType();
            // Nothing is read after an oversized length. In the case over the bound a good frame
            // follows and stays unread, so lastType remains 0.
            if (got == R::kTooLong)
                break;
        }
        // All other streams end exactly after their last result, so one more step must find no
        // length. A reader that had left bytes behind would return something else here.
        if (c.results.back() != R::kTooLong) {
            EXPECT_EQ(reader.Next(src), R::kLengthFailed);
        }
        EXPECT_EQ(lastType, c.lastType);
        EXPECT_EQ(reader.BufferSize(), c.finalBuffer);
    }
}

// Frame gives this record the length 13; taking off the 8 bytes of length and type leaves the 5
// that RecordLength must report.
TEST(FrameReader, FrameRecordIsWhatFollowsTheType)
{
    Bytes rec = {1, 2, 3, 4, 5};
    CFrameReader reader(kChannelFrameInitialBuffer, false);
    ASSERT_TRUE(reader.Allocate());
    ByteSource src{Frame(990, rec)};
    ASSERT_EQ(reader.Next(src), R::kFrame);
    EXPECT_EQ(reader.FrameType(), 990u);
    ASSERT_EQ(reader.RecordLength(), 5u);
    EXPECT_EQ(Bytes(reader.Record(), reader.Record() + 5), rec);
}

// ---- alarm records ----

const uint16_t kRect[4] = {0, 250, 500, 1000};

// Checks a built message against its spec: the 860-byte host record first, then the pictures
// packed without gaps, each entry pointing at its own picture inside the same block. It expects
// every listed picture to be counted, so it does not suit a spec whose count is smaller than its
// list.
void ExpectAlarmMessage(const AlarmMessage& m, const oracle::AlarmSpec& spec)
{
    const Bytes net = oracle::NetAlarm(spec);
    ALARM_INFO_RECORD want = oracle::HostAlarm(net.data());
    size_t total = 0;
    for (size_t i = 0; i < spec.pictures.size(); ++i)
        total += spec.pictures[i];
    // Fatal, since the copy and the picture reads below need these bytes to be there.
    ASSERT_EQ(static_cast<size_t>(m.length), 860 + total);
    // The copy's picture pointers still lead into m.data, so m must stay alive while they are
    // used.
    ALARM_INFO_RECORD got;
    std::memcpy(&got, m.data, sizeof got);
    size_t at = 860;
    for (int i = 0; i < 6; ++i) {
        const size_t n = i < static_cast<int>(spec.pictures.size()) ? spec.pictures[i] : 0;
        const unsigned char* p = got.struPicInfo[i].pPicBuffer;
        // An empty picture gets no pointer and takes no room. For {0, 300, 0, 1} entry 1 points to
        // offset 860 and entry 3 to 1160.
        if (n == 0) {
            EXPECT_EQ(p, nullptr) << i;
            continue;
        }
        // Fatal, because the next line reads n bytes through p.
        ASSERT_EQ(p, reinterpret_cast<unsigned char*>(m.data) + at) << i;
        EXPECT_EQ(Bytes(p, p + n), oracle::Picture(i, n, spec.seed)) << i;
        // The oracle leaves all pointers null. Taking over the ones just checked lets the final
        // comparison cover the whole record, null pointers of empty entries included.
        want.struPicInfo[i].pPicBuffer = got.struPicInfo[i].pPicBuffer;
        at += n;
    }
    EXPECT_EQ(0, std::memcmp(&got, &want, sizeof got));
}

TEST(AlarmRecord, ConvertsByTheTable)
{
    // Neighbouring fill bytes differ by 31, so a shifted or byte-swapped field shows. With seed 77
    // the bytes at offsets 4 to 7 are 201, 232, 7 and 38.
    for (int seed : {0, 1, 77, 200}) {
        SCOPED_TRACE(seed);
        oracle::AlarmSpec spec;
        spec.seed = seed;
        const Bytes net = oracle::NetAlarm(spec);
        // Left uninitialised on purpose of the comparison below: it covers every byte, so the
        // converter must also zero the gaps between the fields.
        ALARM_INFO_RECORD got;
        ASSERT_EQ(ConvertAlarmInfo(net.data(), net.size(), &got), 0);
        ALARM_INFO_RECORD want = oracle::HostAlarm(net.data());
        EXPECT_EQ(0, std::memcmp(&got, &want, sizeof got));
    }
}

TEST(AlarmRecord, RectanglesAreThousandths)
{
    oracle::AlarmSpec spec;
    spec.rect = kRect;
    const Bytes net = oracle::NetAlarm(spec);
    ALARM_INFO_RECORD got;
    ASSERT_EQ(ConvertAlarmInfo(net.data(), net.size(), &got), 0);
    // The record's own rectangle, the first one of entry 0 and the second one of entry 5, so a
    // wrong entry stride of 76 bytes would show at the far end.
    const KV_ALARM_RECT rects[3] = {got.struRect, got.struPicInfo[0].struRect1, got.struPicInfo[5].struRect2};
    for (const KV_ALARM_RECT& r : rects) {
        EXPECT_EQ(oracle::V(r.fX), 0.0f);
        // Exact comparison holds here, as 250 * 0.001f rounds to 0.25f.
        EXPECT_EQ(oracle::V(r.fY), 0.25f);
        EXPECT_EQ(oracle::V(r.fWidth), 0.5f);
        EXPECT_EQ(oracle::V(r.fHeight), 1.0f);
    }
}

TEST(AlarmRecord, MessageCarriesThePicturesOfTheCountedEntries)
{
    // The lists give messages of 860, 1160, 1161 and 1070 bytes: no pictures, two, two between
    // empty entries, and all six entries in use.
    struct Case {
        std::vector<uint32_t> pictures;
    } cases[] = {{{}}, {{100, 200}}, {{0, 300, 0, 1}}, {{10, 20, 30, 40, 50, 60}}};
    for (const Case& c : cases) {
        oracle::AlarmSpec spec;
        spec.seed = 9;
        spec.pictures = c.pictures;
        const Bytes net = oracle::NetAlarm(spec);
        AlarmMessage m;
        ASSERT_EQ(BuildAlarmMessage(net.data(), net.size(), &m), 0);
        ExpectAlarmMessage(m, spec);
    }
}

// Uses written-out numbers instead of the helper's sums: 860 + 100 + 200 is 1160, and the second
// picture starts at 860 + 100.
TEST(AlarmRecord, TwoPicturesGiveAnElevenHundredSixtyByteMessage)
{
    oracle::AlarmSpec spec;
    spec.pictures = {100, 200};
    const Bytes net = oracle::NetAlarm(spec);
    AlarmMessage m;
    ASSERT_EQ(BuildAlarmMessage(net.data(), net.size(), &m), 0);
    EXPECT_EQ(m.length, 1160);
    ALARM_INFO_RECORD* rec = reinterpret_cast<ALARM_INFO_RECORD*>(m.data);
    EXPECT_EQ(oracle::V(rec->struPicInfo[0].pPicBuffer), reinterpret_cast<unsigned char*>(m.data) + 860);
    EXPECT_EQ(oracle::V(rec->struPicInfo[1].pPicBuffer), reinterpret_cast<unsigned char*>(m.data) + 960);
}

TEST(AlarmRecord, EntriesBeyondTheCountKeepTheirLengthButNoPointer)
{
    oracle::AlarmSpec spec;
    spec.pictures = {100, 200, 300};
    // All 600 picture bytes are still in the network record, but only the first entry is counted,
    // so the message is 860 + 100 bytes and the other 500 are left out.
    spec.count = 1;
    const Bytes net = oracle::NetAlarm(spec);
    AlarmMessage m;
    ASSERT_EQ(BuildAlarmMessage(net.data(), net.size(), &m), 0);
    EXPECT_EQ(m.length, 960);
    ALARM_INFO_RECORD* rec = reinterpret_cast<ALARM_INFO_RECORD*>(m.data);
    EXPECT_EQ(oracle::V(rec->struPicInfo[1].dwPicLen), 200u);
    EXPECT_EQ(oracle::V(rec->struPicInfo[1].pPicBuffer), nullptr);
    EXPECT_EQ(oracle::V(rec->struPicInfo[2].pPicBuffer), nullptr);
}

TEST(AlarmRecord, MalformedRecordsAreRefused)
{
    struct Case {
        const char* name;
        oracle::AlarmSpec spec;
        size_t cut; // bytes removed from the end
    };
    // The length field must give the network size, 756; 860 is the size of the host record.
    oracle::AlarmSpec wrongLength;
    wrongLength.lengthField = 860;
    // The table has 6 entries, so a count of 7 would lead past its end.
    oracle::AlarmSpec tooMany;
    tooMany.pictures = {1, 1};
    tooMany.count = 7;
    // With one byte cut, 299 of the 300 picture bytes are there.
    oracle::AlarmSpec pastEnd;
    pastEnd.pictures = {100, 200};
    const Case cases[] = {
        {"length field", wrongLength, 0},
        {"count above 6", tooMany, 0},
        {"pictures past the record", pastEnd, 1},
        {"record shorter than 756", oracle::AlarmSpec{}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes net = oracle::NetAlarm(c.spec);
        // Cut after building, so the fields still promise the full size.
        net.resize(net.size() - c.cut);
        AlarmMessage m;
        EXPECT_EQ(BuildAlarmMessage(net.data(), net.size(), &m), -1);
        // A refused record leaves no message behind that could be delivered.
        EXPECT_EQ(m.data, nullptr);
    }
    // A picture length far beyond what arrived is refused without reading or allocating it.
    Bytes net = oracle::Fill(756, 0);
    // One counted picture of 0xFFFFFFFF bytes. In 32 bits 756 plus that length wraps to 755, which
    // would seem to fit, so the check must not rest on such a sum.
    oracle::PutBe32(&net[0], 756);
    oracle::PutBe32(&net[0x128], 1);
    oracle::PutBe32(&net[0x12C], 0xFFFFFFFFu);
    AlarmMessage m;
    EXPECT_EQ(BuildAlarmMessage(net.data(), net.size(), &m), -1);
}

// ---- traffic and light records ----

TEST(TrafficRecord, ConvertsByTheTable)
{
    for (int seed : {0, 5, 131}) {
        const Bytes net = oracle::NetTraffic(seed);
        TRAFFIC_INFO_RECORD got;
        ASSERT_EQ(ConvertTrafficInfo(net.data(), net.size(), &got), 0);
        TRAFFIC_INFO_RECORD want = oracle::HostTraffic(net.data());
        EXPECT_EQ(0, std::memcmp(&got, &want, sizeof got));
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&got);
        // The network record holds its length here; the host record holds 0.
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(b[i], 0);
        // These 48 bytes carry fill in the network record, so zeros prove that they are not copied
        // across.
        for (size_t i = 0x34; i < 0x64; ++i)
            EXPECT_EQ(b[i], 0);
    }
    // First all 368 bytes with a length field of 367, then a correct field with only 367 bytes
    // handed over. Either one alone is enough for a refusal.
    Bytes net = oracle::NetTraffic(1, 367);
    TRAFFIC_INFO_RECORD got;
    EXPECT_EQ(ConvertTrafficInfo(net.data(), net.size(), &got), -1);
    net = oracle::NetTraffic(1);
    EXPECT_EQ(ConvertTrafficInfo(net.data(), 367, &got), -1);
}

// The 24 bytes pass through in network order, without any field being converted; one byte less is
// refused.
TEST(TrafficLightRecord, IsCopiedUnchanged)
{
    const Bytes net = oracle::Fill(24, 3);
    TRAFFIC_LIGHT_RECORD got;
    ASSERT_EQ(ConvertTrafficLightInfo(net.data(), net.size(), &got), 0);
    EXPECT_EQ(0, std::memcmp(&got, net.data(), 24));
    EXPECT_EQ(ConvertTrafficLightInfo(net.data(), 23, &got), -1);
}

// ---- fisheye records ----

TEST(FishRecord, ConvertsEachInfoType)
{
    // One message and its outcome. dataLen can claim a length that differs from the data, while
    // cut removes bytes that the length still claims.
    struct Case {
        const char* name;
        uint32_t info;
        Bytes data;
        int dataLen; // -1: the data's length
        size_t cut;  // bytes removed from the message's end
        bool delivered;
        uint32_t length;
    };
    // A big-endian 16-bit size of 68, the stream type 3 at byte 4, and 0xEE elsewhere, which must
    // not reach the host block.
    Bytes stream68(68, 0xEE);
    stream68[0] = 0;
    stream68[1] = 68;
    stream68[4] = 3;
    // Still 68 bytes long, so only the size written inside can cause the refusal.
    Bytes stream64 = stream68;
    stream64[1] = 64;
    // length is the size of the host block, not of the data received: two 16-bit values arrive as
    // 4 bytes and become two floats, 8 bytes.
    const Case cases[] = {
        {"mode", 3, {0, 0, 0, 5}, -1, 0, true, 4},
        {"values", 2, {0x01, 0xF4, 0x03, 0xE8}, -1, 0, true, 8},
        {"stream switch", 1, stream68, -1, 0, true, 68},
        {"stream switch of size 64", 1, stream64, -1, 0, false, 0},
        {"mode of 5 bytes", 3, {0, 0, 0, 5, 0}, -1, 0, false, 0},
        {"values of 2 bytes", 2, {1, 2}, -1, 0, false, 0},
        {"unknown type", 4, {0, 0, 0, 1}, -1, 0, false, 0},
        {"data past the message", 3, {0, 0, 0, 5}, -1, 1, false, 0},
        {"length beyond the message", 3, {0, 0, 0, 5}, 0x7FFFFFFF, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seed 17 makes the 64 filler bytes differ from zero, so the check of the record's tail
        // shows that they are not carried over.
        Bytes net = oracle::NetFish(0xA1B2C3D4u, c.info, c.data, c.dataLen, 17);
        net.resize(net.size() - c.cut);
        FISH_INFO_RECORD rec;
        FishDataBlock block;
        const int r = ConvertFishInfo(net.data(), net.size(), &rec, &block);
        ASSERT_EQ(r == 0, c.delivered);
        if (!c.delivered)
            continue;
        EXPECT_EQ(oracle::V(rec.dwValue), 0xA1B2C3D4u);
        EXPECT_EQ(oracle::V(rec.dwInfoType), c.info);
        EXPECT_EQ(oracle::V(rec.dwDataLen), c.length);
        // pData points into the caller's block, so the block must live as long as the record is
        // used.
        EXPECT_EQ(oracle::V(rec.pData), static_cast<void*>(&block));
        // 0x14 is 20, and 20 + 60 is the record's full 80 bytes.
        const unsigned char* rest = reinterpret_cast<const unsigned char*>(&rec) + 0x14;
        EXPECT_EQ(std::vector<unsigned char>(rest, rest + 60), std::vector<unsigned char>(60, 0));
    }
    // The data blocks, by type.
    FISH_INFO_RECORD rec;
    FishDataBlock block;
    Bytes net = oracle::NetFish(1, 3, {0, 0, 0, 5});
    ASSERT_EQ(ConvertFishInfo(net.data(), net.size(), &rec, &block), 0);
    EXPECT_EQ(*static_cast<int*>(rec.pData), 5);
    net = oracle::NetFish(1, 2, {0x01, 0xF4, 0x03, 0xE8});
    ASSERT_EQ(ConvertFishInfo(net.data(), net.size(), &rec, &block), 0);
    // 0x01F4 is 500 thousandths and 0x03E8 is 1000.
    EXPECT_EQ(oracle::V(static_cast<FISH_VALUE_PAIR*>(rec.pData)->fValue1), 0.5f);
    EXPECT_EQ(oracle::V(static_cast<FISH_VALUE_PAIR*>(rec.pData)->fValue2), 1.0f);
    net = oracle::NetFish(1, 1, stream68);
    ASSERT_EQ(ConvertFishInfo(net.data(), net.size(), &rec, &block), 0);
    // Zeroed first, since the 0xEE bytes of the input must come out as zeros.
    FISH_STREAM_SWITCH want;
    std::memset(&want, 0, sizeof want);
    want.dwSize = 68;
    want.byStreamType = 3;
    EXPECT_EQ(0, std::memcmp(rec.pData, &want, sizeof want));
    // The fixed part is 16 + 64 = 80 bytes, so 79 can't hold a message even before its data is
    // looked at.
    EXPECT_EQ(ConvertFishInfo(net.data(), 79, &rec, &block), -1);
}

} // namespace
