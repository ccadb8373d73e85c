// Cost of the decoder adapter's InputData and GetSourceBufferRemain wrappers next to calling
// the stand-in's functions directly, in one run: the ratio is the wrappers' overhead.
#include "common/SiblingTestSupport.h"
#include "core/ModulePaths.h"
#include "play/VidoraUnitMgr.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

struct Loaded {
    CVidoraUnitMgr* mgr = GetVidoraUnitMgr();
    PFN_Kinet_InputData input = nullptr;
    PFN_Kinet_GetSourceBufferRemain remain = nullptr;
    PFN_Kinet_ResetSourceBuffer reset = nullptr;
    int port = -1;
    bool ok = false;

    Loaded()
    {
        InitModulePaths(KV_LIB_DIR);
        if (!mgr->LoadVidoraLib())
            return;
        // Only binds: the adapter keeps the library loaded for the whole run.
        sibling_test::HeldLib vidora(GetVidoraPath());
        input = vidora.Sym<PFN_Kinet_InputData>("Kinet_InputData");
        remain = vidora.Sym<PFN_Kinet_GetSourceBufferRemain>("Kinet_GetSourceBufferRemain");
        reset = vidora.Sym<PFN_Kinet_ResetSourceBuffer>("Kinet_ResetSourceBuffer");
        const auto head = sibling_test::MakeHead(64, 48, 25);
        ok = input && remain && reset && mgr->GetPort(&port) == 0 &&
             mgr->OpenStream(port, head.data(), static_cast<int>(head.size()), 64 * 1024 * 1024) == 0;
    }
};

Loaded& Lib()
{
    static Loaded l;
    return l;
}

const std::vector<unsigned char> kBlock(1316, 0x47);

template <bool kAdapter>
void BM_InputData(benchmark::State& state)
{
    Loaded& l = Lib();
    if (!l.ok) {
        state.SkipWithError("stand-in not loaded");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        int r = kAdapter ? l.mgr->InputData(l.port, kBlock.data(), static_cast<int>(kBlock.size()))
                         : (l.input(l.port, kBlock.data(), static_cast<int>(kBlock.size())) != 0 ? 0 : -1);
        benchmark::DoNotOptimize(r);
        if (++n == 40000) { // 40000 blocks fit the 64 MiB buffer
            l.reset(l.port);
            n = 0;
        }
    }
    l.reset(l.port);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlock.size()));
}
BENCHMARK_TEMPLATE(BM_InputData, true)->Name("InputData/adapter");
BENCHMARK_TEMPLATE(BM_InputData, false)->Name("InputData/direct");

template <bool kAdapter>
void BM_Remain(benchmark::State& state)
{
    Loaded& l = Lib();
    if (!l.ok) {
        state.SkipWithError("stand-in not loaded");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(kAdapter ? l.mgr->GetSourceBufferRemain(l.port) : l.remain(l.port));
}
BENCHMARK_TEMPLATE(BM_Remain, true)->Name("GetSourceBufferRemain/adapter");
BENCHMARK_TEMPLATE(BM_Remain, false)->Name("GetSourceBufferRemain/direct");

} // namespace

BENCHMARK_MAIN();
