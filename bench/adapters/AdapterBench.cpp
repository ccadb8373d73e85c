// Cost of the per-block wrappers of the conversion adapter (Convert, with the output callback
// found through the converter table) and of the audio adapter (InputStreamData), next to
// calling the stand-ins' functions directly, in one run: the ratio is the adapters' overhead.
#include "common/SiblingTestSupport.h"
#include "core/ModulePaths.h"
#include "play/StreamConvert.h"
#include "session/AudioModule.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// The adapter hands over an untyped record, so the length is read as its second 32-bit word, while
// CountBytesDirect reads the named field. Both only add to a 64-bit counter, which keeps the
// callback's own work about equal on the two sides.
void CountBytes(void* record, void* user) { *static_cast<uint64_t*>(user) += static_cast<const uint32_t*>(record)[1]; }
void CountBytesDirect(RMXL_OUTPUT_DATA* record, void* user) { *static_cast<uint64_t*>(user) += record->length; }

// Holds the adapter's converter, the direct converter and the play handle for the whole run. The
// two counters' addresses are registered as callback arguments, so the object must stay where it
// was built; the static in Lib sees to that.
struct Loaded {
    CStreamConvert conv;
    uint64_t adapterBytes = 0, directBytes = 0;
    RMXL_HANDLE direct = nullptr;
    PFN_RMXL_InputData rmxlInput = nullptr;
    PFN_VOXIO_InputStreamData voxInput = nullptr;
    int play = -1;
    // Set only by the constructor's last statement, so an early return at any step leaves it false
    // and the benchmarks skip with an error.
    bool ok = false;

    Loaded()
    {
        InitModulePaths(KV_LIB_DIR);
        if (!CStreamConvert::LoadConvertLib() || !CAudioModule::GetInstance()->LoadAudioMdLib())
            return;
        const auto head = sibling_test::MakeHead(64, 48, 25);
        if (conv.GreateHead(nullptr, head.data(), 0, 0) != 0)
            return;
        conv.SetCallBack(&CountBytes, &adapterBytes);

        // Only binds: the adapters keep the libraries loaded for the whole run.
        sibling_test::HeldLib rmxl(GetRemuxelPath());
        sibling_test::HeldLib vox(GetVoxlanePath());
        auto create = rmxl.Sym<PFN_RMXL_Create>("RMXL_Create");
        auto start = rmxl.Sym<PFN_RMXL_Start>("RMXL_Start");
        auto reg = rmxl.Sym<PFN_RMXL_RegisterOutputDataCallBack>("RMXL_RegisterOutputDataCallBack");
        rmxlInput = rmxl.Sym<PFN_RMXL_InputData>("RMXL_InputData");
        voxInput = vox.Sym<PFN_VOXIO_InputStreamData>("VOXIO_InputStreamData");
        // Uses the same head that the adapter's converter was given, so both sides convert under
        // the same setup.
        RMXL_CREATE_PARAM param{head.data(), KV_STREAM_HEAD_SIZE, 0, 0};
        if (!create || !start || !reg || !rmxlInput || !voxInput || create(&direct, &param) != 0 ||
            start(direct, nullptr, nullptr) != 0 || reg(direct, &CountBytesDirect, &directBytes) != 0)
            return;
        SOUND_CARD_INFO card{};
        CAudioModule* audio = CAudioModule::GetInstance();
        // The handle is made through the adapter, but BM_AudioInputDirect passes the same number
        // straight to voxInput, so both audio benchmarks feed one play handle.
        ok = audio->GetOneSoundCardInfo(1, &card) == 0 && audio->CreatePlayHandle(&play, &card) == 0;
    }
};

Loaded& Lib()
{
    // Built on the first call, which each benchmark makes before its timed loop, so loading stays
    // out of the figures. A failed load is not retried.
    static Loaded lib;
    return lib;
}

void BM_ConvertThroughAdapter(benchmark::State& state)
{
    Loaded& l = Lib();
    if (!l.ok)
        return state.SkipWithError("stand-ins not loaded");
    std::vector<unsigned char> block(static_cast<size_t>(state.range(0)), 0x5a);
    for (auto _ : state)
        benchmark::DoNotOptimize(l.conv.Convert(block.data(), static_cast<int>(block.size())));
    // Gives a bytes-per-second figure beside the time per call: 1000 iterations of a 188-byte
    // block count as 188000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ConvertDirect(benchmark::State& state)
{
    Loaded& l = Lib();
    if (!l.ok)
        return state.SkipWithError("stand-ins not loaded");
    std::vector<unsigned char> block(static_cast<size_t>(state.range(0)), 0x5a);
    for (auto _ : state)
        benchmark::DoNotOptimize(l.rmxlInput(l.direct, 0, block.data(), static_cast<int>(block.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_AudioInputThroughAdapter(benchmark::State& state)
{
    Loaded& l = Lib();
    if (!l.ok)
        return state.SkipWithError("stand-ins not loaded");
    std::vector<unsigned char> piece(320, 1);
    // GetInstance is called inside the loop, so its cost counts as part of the adapter's overhead.
    for (auto _ : state)
        benchmark::DoNotOptimize(CAudioModule::GetInstance()->InputStreamData(l.play, piece.data(), 320));
}

void BM_AudioInputDirect(benchmark::State& state)
{
    Loaded& l = Lib();
    if (!l.ok)
        return state.SkipWithError("stand-ins not loaded");
    std::vector<unsigned char> piece(320, 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(l.voxInput(l.play, piece.data(), 320));
}

BENCHMARK(BM_ConvertThroughAdapter)->Arg(188)->Arg(4096);
BENCHMARK(BM_ConvertDirect)->Arg(188)->Arg(4096);
BENCHMARK(BM_AudioInputThroughAdapter);
BENCHMARK(BM_AudioInputDirect);

} // namespace

BENCHMARK_MAIN();
