// Both Base64 decoders over arbitrary text and capacities, in buffers of exactly the given
// size (any write past them is caught), plus the round trip of both pairs.
#include "codec/Base64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t capacity = data[0] * 4u; // 0..1020 bytes of output room
    ++data;
    --size;

    std::unique_ptr<char[]> text(new char[size + 1]);
    memcpy(text.get(), data, size);
    text[size] = '\0';

    {
        std::unique_ptr<unsigned char[]> out(new unsigned char[capacity ? capacity : 1]);
        const size_t n = Base64Decode(out.get(), capacity, text.get());
        if (n > capacity)
            abort();
        if (n > Base64DecodeMaxSize(strlen(text.get())))
            abort();
    }
    {
        std::unique_ptr<unsigned char[]> out(new unsigned char[capacity ? capacity : 1]);
        std::unique_ptr<char[]> raw(new char[size ? size : 1]); // no terminator: inLen bounds the read
        memcpy(raw.get(), data, size);
        const ptrdiff_t n = Base64DecodeLines(raw.get(), out.get(), size, capacity);
        if (n >= 0 && (static_cast<size_t>(n) >= capacity || out[n] != 0))
            abort();
        if (n >= 0 && static_cast<size_t>(n) + 1 > Base64DecodeLinesMaxSize(size))
            abort();
    }

    // Round trips: both pairs give the input back.
    if (size > 0) {
        char* enc = Base64Encode(size, data);
        if (enc == nullptr)
            abort();
        std::vector<unsigned char> back(Base64DecodeMaxSize(strlen(enc)));
        if (Base64Decode(back.data(), back.size(), enc) != size || memcmp(back.data(), data, size) != 0)
            abort();
        free(enc);

        std::vector<char> lines(Base64EncodeLinesSize(size));
        const ptrdiff_t m = Base64EncodeLines(data, size, lines.data(), lines.size());
        if (m != static_cast<ptrdiff_t>(lines.size()))
            abort();
        std::vector<unsigned char> back2(Base64DecodeLinesMaxSize(lines.size()));
        const ptrdiff_t k = Base64DecodeLines(lines.data(), back2.data(), lines.size(), back2.size());
        if (k != static_cast<ptrdiff_t>(size) || memcmp(back2.data(), data, size) != 0)
            abort();
    }
    return 0;
}
