// The codecs keep no state between calls: many threads at once give the single-thread results.
#include "codec/Base64.h"
#include "codec/DesCipher.h"
#include "codec/Md5.h"

#include "CodecTestSupport.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

// The expected digest, ciphertext and Base64 text are computed once on the main thread, then eight
// threads repeat the same calls 50 times each and compare with them.
TEST(CodecConcurrency, ParallelCallsMatchSerialResults)
{
    std::mt19937 rng(13);
    const codectest::Bytes data = codectest::RandomBytes(rng, 4096);

    char md5[33];
    Md5Hex(data.data(), data.size(), md5);
    // 4096 is a multiple of 16, so the ciphertext is exactly as long as the input and no padding
    // is written.
    codectest::Bytes des(data.size());
    codectest::Bytes buf = data;
    size_t desLen = 0;
    ASSERT_EQ(DesEncryptBuffer(buf.data(), buf.size(), buf.size(), des.data(), des.size(), &desLen), 0);
    char* b64 = Base64Encode(data.size(), data.data());
    ASSERT_NE(b64, nullptr);
    const std::string text = b64;
    free(b64);

    // The threads only count differences here; the single check runs after the joins.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                char m[33];
                Md5Hex(data.data(), data.size(), m);
                if (strcmp(m, md5) != 0)
                    ++mismatches;
                // Each round has its own buffers, so the threads share only data they read, apart
                // from the atomic counter.
                codectest::Bytes in = data, out(data.size()), back(data.size());
                size_t n = 0;
                if (DesEncryptBuffer(in.data(), in.size(), in.size(), out.data(), out.size(), &n) != 0 || out != des)
                    ++mismatches;
                // n is passed by value as the input length before the call can overwrite it
                // through the pointer.
                if (DesDecryptBuffer(out.data(), n, back.data(), back.size(), &n) != 0 || back != data)
                    ++mismatches;
                char* e = Base64Encode(data.size(), data.data());
                if (e == nullptr || text != e)
                    ++mismatches;
                free(e);
                codectest::Bytes dec(data.size());
                if (Base64Decode(dec.data(), dec.size(), text.c_str()) != data.size() || dec != data)
                    ++mismatches;
            }
        });
    }
    // The lambdas hold references to this function's locals, so every thread must end before those
    // go away.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}
