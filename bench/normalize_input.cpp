// normalize_input over 1 MiB and 10 MiB of mixed pasted text: product links, share texts with links and
// Chinese text, id= lines, bare IDs with ASCII and full-width separators, and junk lines.
// Targets: 1 MiB under 20 ms, 10 MiB under 200 ms.
#include "input/normalize.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

std::string make_paste(std::size_t bytes)
{
    std::mt19937_64 random { 20261216 };
    auto id = [&] { return std::to_string(100000000 + random() % 900000000000ULL); };
    std::string text;
    text.reserve(bytes + 512);
    while (text.size() < bytes) {
        switch (random() % 10) {
        case 0:
        case 1:
        case 2:
            text += "https://item.taobao.com/item.htm?id=" + id() + "&spm=a1z10.3-c.w4002-2323.9&ns=1\n";
            break;
        case 3:
            text += "\xE3\x80\x90\xE6\xB7\x98\xE5\xAE\x9D\xE3\x80\x91https://m.tb.cn/h.5Z2ab3c?tk=Qx7"
                + std::to_string(random() % 1000)
                + " CZ0001 \xE3\x80\x8C\xE5\x95\x86\xE5\x93\x81\xE6\xA0\x87\xE9\xA2\x98\xE3\x80\x8D"
                  "\xE7\x82\xB9\xE5\x87\xBB\xE9\x93\xBE\xE6\x8E\xA5\xE7\x9B\xB4\xE6\x8E\xA5\xE6\x89\x93\xE5\xBC\x80\n";
            break;
        case 4:
            text += "\xE5\xA4\x8D\xE5\x88\xB6\xE8\xBF\x99\xE6\x9D\xA1\xE4\xBF\xA1\xE6\x81\xAF "
                    "https://detail.tmall.com/item.htm?spm=a220m.1000858&id="
                + id() + "&skuId=4983"
                + " \xE6\x89\x93\xE5\xBC\x80\xE6\x89\x8B\xE6\x9C\xBA\xE6\xB7\x98\xE5\xAE\x9D\r\n";
            break;
        case 5:
            text += "id=" + id() + "\n";
            break;
        case 6:
            text += id() + " " + id() + "," + id() + "\xEF\xBC\x8C" + id() + "\xEF\xBC\x9B" + id() + "\n";
            break;
        case 7:
            text += "https://a.m.taobao.com/i" + id() + ".htm (" + "https://shop.example.com/item/" + id() + ")\n";
            break;
        case 8:
            text += "\xE8\xBF\x99\xE6\x98\xAF\xE4\xB8\x80\xE6\xAE\xB5\xE6\x97\xA0\xE5\x85\xB3\xE7\x9A\x84\xE6\x96\x87"
                    "\xE5\xAD\x97 lorem ipsum 1234 \xEF\xBC\x8C\xE6\xB2\xA1\xE6\x9C\x89\xE5\x95\x86\xE5\x93\x81\n";
            break;
        default:
            text += "   \n" + id() + "\n";
            break;
        }
    }
    return text;
}

void BM_NormalizeInput(benchmark::State& state)
{
    auto const paste = make_paste(static_cast<std::size_t>(state.range(0)) << 20);
    std::size_t ids = 0;
    for (auto _ : state) {
        auto result = tolvaren::input::normalize_input(paste);
        ids = result.item_ids.size();
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * paste.size()));
    state.counters["item_ids"] = static_cast<double>(ids);
}

// The same IDs as one single line: no quadratic work on a 1 MiB line.
void BM_NormalizeInputOneLine(benchmark::State& state)
{
    auto paste = make_paste(static_cast<std::size_t>(state.range(0)) << 20);
    for (char& c : paste) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(tolvaren::input::normalize_input(paste));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * paste.size()));
}

} // namespace

BENCHMARK(BM_NormalizeInput)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalizeInputOneLine)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
