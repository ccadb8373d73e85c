// The framed voice receive channel over arbitrary bytes, fed in the read sizes the input's first
// byte chooses: audio pieces stay inside the input and never exceed the unit being read.
#include "session/VoiceUnitParser.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct Check {
    const uint8_t* begin;
    const uint8_t* end;
    int lost = 0;
};

void Sink(int event, const unsigned char* data, int length, void* user)
{
    auto* c = static_cast<Check*>(user);
    if (event == CVoiceUnitParser::kLost) {
        if (++c->lost > 1 || data != nullptr || length != 0)
            abort();
        return;
    }
    if (length <= 0 || data < c->begin || data + length > c->end)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint32_t cap = 1u + data[0] % 64u; // read size, as the loop's buffer would bound it
    ++data;
    --size;
    Check check{data, data + size};
    CVoiceUnitParser parser;
    size_t at = 0;
    while (at < size && !parser.Broken()) {
        uint32_t n = parser.Wanted();
        if (n > cap)
            n = cap;
        if (n > size - at)
            n = static_cast<uint32_t>(size - at);
        if (n == 0)
            abort(); // a live parser always wants bytes
        parser.Feed(data + at, static_cast<int>(n), &Sink, &check);
        at += n;
    }
    // Bytes fed in one go run through the same states.
    CVoiceUnitParser whole;
    Check again{data, data + size};
    whole.Feed(data, static_cast<int>(size), &Sink, &again);
    if (again.lost != check.lost)
        abort();
    return 0;
}
