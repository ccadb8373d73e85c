#include "session/ChannelFrames.h"

#include "runtime/OsaBytes.h"

#include <cstring>
#include <new>

namespace {

void Put32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put16(unsigned char* p, uint16_t v) { std::memcpy(p, &v, 2); }
void PutFloat(unsigned char* p, float v) { std::memcpy(p, &v, 4); }

// A thousandths value as a fraction, in single precision as the host record holds it.
float Thousandths(uint16_t v) { return static_cast<float>(v) * 0.001f; }

// Rectangle: four 16-bit thousandths on the wire, four floats in the host record.
void ConvertRect(unsigned char* host, const unsigned char* net)
{
    for (int i = 0; i < 4; ++i)
        PutFloat(host + 4 * i, Thousandths(OSA_GetBe16(net + 2 * i)));
}

// One row of a conversion table: network offset, width, host offset, what to do.
enum Kind { kBytes, kU16, kU32, kRect };
struct Row {
    uint16_t net;
    uint16_t width; // bytes for kBytes; ignored otherwise
    uint16_t host;
    Kind kind;
};

void ApplyRows(const Row* rows, size_t count, const unsigned char* net, unsigned char* host)
{
    for (size_t i = 0; i < count; ++i) {
        const Row& r = rows[i];
        switch (r.kind) {
        case kBytes: std::memcpy(host + r.host, net + r.net, r.width); break;
        case kU16: Put16(host + r.host, OSA_GetBe16(net + r.net)); break;
        case kU32: Put32(host + r.host, OSA_GetBe32(net + r.net)); break;
        case kRect: ConvertRect(host + r.host, net + r.net); break;
        }
    }
}

// The alarm record; the length field (host: always 860) and the entries are set apart.
const Row kAlarmRows[] = {
    {0x004, 4, 0x004, kU32},    {0x008, 5, 0x008, kBytes},  {0x010, 2, 0x010, kU16},   {0x012, 8, 0x012, kBytes},
    {0x01A, 2, 0x01A, kBytes},  {0x01C, 2, 0x01C, kU16},    {0x020, 5, 0x020, kBytes}, {0x048, 8, 0x048, kRect},
    {0x050, 16, 0x058, kBytes}, {0x060, 16, 0x068, kBytes}, {0x070, 4, 0x078, kU32},   {0x074, 3, 0x07C, kBytes},
    {0x078, 2, 0x080, kU16},    {0x07A, 2, 0x082, kU16},    {0x07C, 1, 0x084, kBytes}, {0x080, 16, 0x088, kBytes},
    {0x0A0, 48, 0x0A8, kBytes}, {0x0D0, 48, 0x0D8, kBytes}, {0x100, 2, 0x108, kBytes}, {0x128, 4, 0x130, kU32},
};
constexpr uint32_t kAlarmNetEntries = 0x12C;
constexpr uint32_t kAlarmHostEntries = 0x134;
constexpr uint32_t kAlarmHostSize = sizeof(ALARM_INFO_RECORD);
constexpr uint32_t kPictureHostSize = sizeof(ALARM_PICTURE_ENTRY);

// One picture entry, offsets within the entry.
const Row kPictureRows[] = {
    {0x00, 4, 0x00, kU32},    {0x04, 1, 0x04, kBytes}, {0x08, 4, 0x08, kU32},
    {0x0C, 32, 0x0C, kBytes}, {0x2C, 8, 0x2C, kRect},  {0x34, 8, 0x3C, kRect},
};

// The traffic record; same layout in both forms.
const Row kTrafficRows[] = {
    {0x004, 48, 0x004, kBytes}, {0x064, 4, 0x064, kBytes}, {0x068, 4, 0x068, kU32},   {0x06C, 2, 0x06C, kU16},
    {0x06E, 2, 0x06E, kU16},    {0x070, 2, 0x070, kU16},   {0x072, 2, 0x072, kU16},   {0x074, 2, 0x074, kU16},
    {0x076, 2, 0x076, kU16},    {0x078, 2, 0x078, kU16},   {0x07A, 2, 0x07A, kBytes}, {0x07C, 4, 0x07C, kU32},
    {0x158, 24, 0x158, kBytes},
};
constexpr uint32_t kTrafficLanes = 0x080;
constexpr uint32_t kLaneSize = 36;

// One lane entry, offsets within the entry.
const Row kLaneRows[] = {
    {0x00, 1, 0x00, kBytes}, {0x01, 3, 0x01, kBytes},  {0x04, 2, 0x04, kU16}, {0x06, 2, 0x06, kU16},
    {0x08, 2, 0x08, kU16},   {0x0A, 4, 0x0A, kBytes},  {0x0E, 2, 0x0E, kU16}, {0x10, 2, 0x10, kU16},
    {0x12, 2, 0x12, kU16},   {0x14, 16, 0x14, kBytes},
};

template <size_t N>
constexpr size_t CountOf(const Row (&)[N])
{
    return N;
}

} // namespace

// ---- frame reader ----------------------------------------------------------------------------

CFrameReader::CFrameReader(uint32_t bufferSize, bool zeroFill)
    : m_uSize(bufferSize < 8 ? 8 : bufferSize), m_bZeroFill(zeroFill)
{
}

CFrameReader::~CFrameReader() { delete[] m_pBuf; }

bool CFrameReader::Allocate()
{
    delete[] m_pBuf;
    m_pBuf = new (std::nothrow) unsigned char[m_uSize];
    if (m_pBuf == nullptr)
        return false;
    if (m_bZeroFill)
        std::memset(m_pBuf, 0, m_uSize);
    return true;
}

CFrameReader::Result CFrameReader::TakeLength(const unsigned char* bytes)
{
    const uint32_t length = OSA_GetBe32(bytes);
    if (length > kChannelFrameMaxLength)
        return kTooLong;
    if (length > m_uSize) {
        // The bound above keeps L + slack far inside 32 bits.
        m_uSize = length + kChannelFrameBufferSlack;
        if (!Allocate())
            return kNoMemory;
    }
    if (length == 4)
        return kKeepAlive;
    if (length < 4)
        return kIgnored;
    m_uLength = length;
    return kFrame;
}

CFrameReader::Result CFrameReader::TakeFrame()
{
    if (m_uLength < 8)
        return kDropped; // the type is incomplete
    m_uType = OSA_GetBe32(m_pBuf);
    return kFrame;
}

// ---- alarm channel records -------------------------------------------------------------------

int ConvertAlarmInfo(const unsigned char* net, size_t length, ALARM_INFO_RECORD* host)
{
    if (net == nullptr || host == nullptr || length < kAlarmInfoNetSize || OSA_GetBe32(net) != kAlarmInfoNetSize)
        return -1;
    unsigned char* out = reinterpret_cast<unsigned char*>(host);
    std::memset(out, 0, kAlarmHostSize);
    Put32(out, kAlarmHostSize);
    ApplyRows(kAlarmRows, CountOf(kAlarmRows), net, out);
    for (uint32_t i = 0; i < KV_ALARM_MAX_PICTURES; ++i) {
        ApplyRows(kPictureRows, CountOf(kPictureRows), net + kAlarmNetEntries + i * kAlarmPictureNetSize,
                  out + kAlarmHostEntries + i * kPictureHostSize);
    }
    return 0;
}

int BuildAlarmMessage(const unsigned char* record, size_t length, AlarmMessage* out)
{
    if (out == nullptr)
        return -1;
    out->data = nullptr;
    out->length = 0;
    ALARM_INFO_RECORD host;
    if (ConvertAlarmInfo(record, length, &host) != 0)
        return -1;
    const uint32_t count = host.dwPicNum;
    if (count > KV_ALARM_MAX_PICTURES)
        return -1;
    // The pictures of the counted entries follow the record back to back; together they must
    // lie inside what arrived.
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i)
        total += host.struPicInfo[i].dwPicLen;
    if (kAlarmInfoNetSize + total > length)
        return -1;
    const uint64_t size = kAlarmHostSize + total;
    if (out->capacity < size) {
        out->storage.reset(new (std::nothrow) char[size]);
        out->capacity = out->storage ? size : 0;
        if (!out->storage)
            return -1;
    }
    // Record and pictures fill the message completely.
    char* data = out->storage.get();
    ALARM_INFO_RECORD* copy = reinterpret_cast<ALARM_INFO_RECORD*>(data);
    std::memcpy(data, &host, kAlarmHostSize);
    uint64_t from = kAlarmInfoNetSize;
    uint64_t to = kAlarmHostSize;
    for (uint32_t i = 0; i < KV_ALARM_MAX_PICTURES; ++i) {
        const uint32_t n = host.struPicInfo[i].dwPicLen;
        if (i >= count || n == 0) {
            copy->struPicInfo[i].pPicBuffer = nullptr;
            continue;
        }
        std::memcpy(data + to, record + from, n);
        copy->struPicInfo[i].pPicBuffer = reinterpret_cast<unsigned char*>(data + to);
        from += n;
        to += n;
    }
    out->data = data;
    out->length = static_cast<int>(size);
    return 0;
}

int ConvertTrafficInfo(const unsigned char* net, size_t length, TRAFFIC_INFO_RECORD* host)
{
    if (net == nullptr || host == nullptr || length < kTrafficInfoSize || OSA_GetBe32(net) != kTrafficInfoSize)
        return -1;
    unsigned char* out = reinterpret_cast<unsigned char*>(host);
    std::memset(out, 0, sizeof(TRAFFIC_INFO_RECORD));
    ApplyRows(kTrafficRows, CountOf(kTrafficRows), net, out);
    for (uint32_t i = 0; i < 6; ++i)
        ApplyRows(kLaneRows, CountOf(kLaneRows), net + kTrafficLanes + i * kLaneSize,
                  out + kTrafficLanes + i * kLaneSize);
    return 0;
}

int ConvertTrafficLightInfo(const unsigned char* net, size_t length, TRAFFIC_LIGHT_RECORD* host)
{
    if (net == nullptr || host == nullptr || length < kTrafficLightSize)
        return -1;
    std::memcpy(host, net, kTrafficLightSize);
    return 0;
}

// ---- fisheye listener records ----------------------------------------------------------------

int ConvertFishInfo(const unsigned char* net, size_t length, FISH_INFO_RECORD* record, FishDataBlock* block)
{
    if (net == nullptr || record == nullptr || block == nullptr || length < kFishInfoHeadSize)
        return -1;
    std::memset(record, 0, sizeof(*record));
    std::memset(block, 0, sizeof(*block));
    const uint32_t infoType = OSA_GetBe32(net + 0x04);
    const uint32_t dataLength = OSA_GetBe32(net + 0x08);
    if (dataLength > length - kFishInfoHeadSize)
        return -1;
    const unsigned char* data = net + kFishInfoHeadSize;
    record->dwValue = OSA_GetBe32(net);
    record->dwInfoType = infoType;
    switch (infoType) {
    case 1:
        if (dataLength != sizeof(FISH_STREAM_SWITCH) || OSA_GetBe16(data) != sizeof(FISH_STREAM_SWITCH))
            return -1;
        block->stream.dwSize = sizeof(FISH_STREAM_SWITCH);
        block->stream.byStreamType = data[4];
        record->dwDataLen = sizeof(FISH_STREAM_SWITCH);
        break;
    case 2:
        if (dataLength != 4)
            return -1;
        block->values.fValue1 = Thousandths(OSA_GetBe16(data));
        block->values.fValue2 = Thousandths(OSA_GetBe16(data + 2));
        record->dwDataLen = sizeof(FISH_VALUE_PAIR);
        break;
    case 3:
        if (dataLength != 4)
            return -1;
        block->mode = static_cast<int>(OSA_GetBe32(data));
        record->dwDataLen = sizeof(int);
        break;
    default: return -1;
    }
    record->pData = block;
    return 0;
}
