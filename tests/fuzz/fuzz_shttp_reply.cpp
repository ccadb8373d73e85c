// The private streaming transport's readers: the status replies of the opening, then the live
// or playback receive loop (with frame reassembly), fed by a fake device. The first byte picks
// live or playback and, for playback, whether a conversion block was given; the rest is what the
// device sends, written into one end of a socket pair whose other end is the connection.
#include "core/Timeouts.h"
#include "play/SHttpStreamTrans.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace {

int Count(int, int, unsigned char* data, int length, void* user)
{
    // Touch every byte handed out, so that a read past a buffer shows.
    unsigned sum = 0;
    for (int i = 0; i < length; ++i)
        sum += data[i];
    *static_cast<unsigned*>(user) += sum;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 200000)
        return 0;
    for (KvTime t : {KvTime::SHttpReplyWaitMs, KvTime::SHttpCmdReplyWaitMs, KvTime::SHttpLiveRecvMs,
                     KvTime::SHttpPlaybackRecvMs, KvTime::SHttpCmdSendMs})
        KvSetTimeForTest(t, 0);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    size_t off = 1;
    while (off < size) {
        const ssize_t n = write(sv[1], data + off, size - off);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);

    const uint8_t mode = data[0];
    unsigned sum = 0;
    {
        CSHttpStreamTrans t;
        char url[64] = "http://1.2.3.4/sdk/playback/101/transcoding";
        const TRANSCODE_PARAM block = {{1, 2, 3, 4, 5, 6, 7}};
        if (mode & 1) {
            t.SetTranscodeParam(url, (mode & 2) ? &block : nullptr);
            t.AnalysisURL(url);
        } else {
            t.AnalysisURL("http://1.2.3.4/sdk/play/101/000");
        }
        t.HttpClient().AttachSocketForTest(sv[0]);
        if (t.PrepareForTest(&Count, &sum) == 0) {
            const int opened = (mode & 1) ? t.GetPlayBackSDKStatus() : t.GetViewSDKStatus();
            if (opened == 0 || (mode & 4)) {
                if (mode & 1)
                    t.DoPlayBackRecData();
                else
                    t.DoRecvData();
            }
        }
        t.HttpClient().Close();
    }
    close(sv[1]);
    return 0;
}
