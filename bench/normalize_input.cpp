// normalize_input over 1 MiB and 10 MiB of mixed pasted text: product links, share texts with links and
// Chinese text, id= lines, bare IDs with ASCII and full-width separators, and junk lines.
//
// Method. Google Benchmark times each case (steady state, a first paste with the allocator's pages
// returned, and everything on one line) for the table. The anchor: the two patterns of the rules
// (the link pattern and the id pattern, Unicode white space, case-blind keys) compiled once with
// PCRE2's JIT and searched over every trimmed line, every id kept in a hash set. That is the scan any
// normaliser must make, without the URL parsing, the bare-ID split and the bookkeeping, so the anchor
// does less work than we do: a ratio near 1 means our whole normalisation costs what the fastest
// regex engine needs for its matching alone.
// The verdict comes from interleaved pairs on the same text: ours, then the anchor, then the anchor,
// then ours, and so on (11 pairs, each side one call at 10 MiB, the mean of 10 calls at 1 MiB), so
// that a load that moves during the run moves both sides of a pair alike; the ratio is the median of
// the pairs' ratios, printed with its spread.
// Targets: 1 MiB under 20 ms, 10 MiB under 200 ms (median of the pairs); ours at most
// kMaxOverPatterns times the patterns alone. Each target prints the fault that would fail it.
#include "common/measure.h"
#include "input/normalize.h"

#include <benchmark/benchmark.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <malloc.h>

#include <cstdio>
#include <map>
#include <optional>
#include <unordered_set>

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

// Steady state: the page normalises again after every pause in typing, so the allocator has the pages.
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

// The first paste: every page of the result and of the seen-ID table is new to the process.
void BM_NormalizeInputCold(benchmark::State& state)
{
    auto const paste = make_paste(static_cast<std::size_t>(state.range(0)) << 20);
    for (auto _ : state) {
        state.PauseTiming();
        malloc_trim(0);
        state.ResumeTiming();
        benchmark::DoNotOptimize(tolvaren::input::normalize_input(paste));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * paste.size()));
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

// The two patterns of the rules: links, and id= keys.
constexpr char kLinkPattern[] = "https?://[^\\s<>\"\xEF\xBC\x8C\xE3\x80\x82]+";
constexpr char kIdPattern[] = "(?i)(?:^|[?&\\s])(?:id|item_id|itemid)=([0-9]{5,20})(?:$|[&#\\s])";
// Our time over the patterns' alone, at most. Measured here at 1.1 to 1.2 (pairs spread 0.7 to 1.3):
// a second pass over every line, or matching without the JIT, costs twice that or more.
constexpr double kMaxOverPatterns = 2.0;

// One pattern compiled with the JIT, searched from left to right without overlap.
class JitPattern {
public:
    explicit JitPattern(char const* pattern)
    {
        int error = 0;
        PCRE2_SIZE offset = 0;
        m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
            PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NO_UTF_CHECK, &error, &offset, nullptr);
        if (!m_code || pcre2_jit_compile(m_code, PCRE2_JIT_COMPLETE) != 0) {
            std::fprintf(stderr, "PCRE2 could not compile %s\n", pattern);
            std::exit(1);
        }
        m_match = pcre2_match_data_create_from_pattern(m_code, nullptr);
    }
    ~JitPattern()
    {
        pcre2_match_data_free(m_match);
        pcre2_code_free(m_code);
    }
    JitPattern(JitPattern const&) = delete;
    JitPattern& operator=(JitPattern const&) = delete;

    // Calls `found` with the text of group `group` of every match.
    template<typename F> void each(std::string_view line, int group, F&& found)
    {
        PCRE2_SIZE start = 0;
        while (start <= line.size()) {
            int rc = pcre2_jit_match(
                m_code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), start, 0, m_match, nullptr);
            if (rc <= group)
                return;
            auto const* ovector = pcre2_get_ovector_pointer(m_match);
            found(line.substr(ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]));
            start = ovector[1] > ovector[0] ? ovector[1] : ovector[0] + 1;
        }
    }

private:
    pcre2_code* m_code { nullptr };
    pcre2_match_data* m_match { nullptr };
};

std::size_t scan_with_pcre2(std::string_view text, JitPattern& link, JitPattern& id)
{
    std::unordered_set<std::string_view> seen;
    std::size_t links = 0;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        link.each(line, 0, [&](std::string_view) { ++links; });
        id.each(line, 1, [&](std::string_view digits) { seen.insert(digits); });
    }
    return seen.size() + links;
}

void BM_PatternsWithPcre2Jit(benchmark::State& state)
{
    auto const paste = make_paste(static_cast<std::size_t>(state.range(0)) << 20);
    JitPattern link(kLinkPattern);
    JitPattern id(kIdPattern);
    for (auto _ : state)
        benchmark::DoNotOptimize(scan_with_pcre2(paste, link, id));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * paste.size()));
}

// The console's report, with each case's time per iteration kept for the closing lines.
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (auto const& run : runs)
            milliseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    std::map<std::string, double> milliseconds;

    // The first case whose name begins with `prefix`.
    std::optional<double> find(std::string const& prefix) const
    {
        auto found = milliseconds.lower_bound(prefix);
        if (found == milliseconds.end() || found->first.compare(0, prefix.size(), prefix) != 0)
            return std::nullopt;
        return found->second;
    }
};

// Ours and the anchor on the same text, in pairs one right after the other, the order turning each
// pair, so that a load that moves during the run moves both sides of a pair alike: per pair the
// milliseconds of one call of each (the mean over `calls` calls), and their ratio.
struct Pairs {
    std::vector<double> ours, anchor, ratios;
};

Pairs interleaved(std::size_t mib, int pairs, int calls)
{
    auto const paste = make_paste(mib << 20);
    JitPattern link(kLinkPattern);
    JitPattern id(kIdPattern);
    auto time = [&](auto&& run) {
        auto const start = tolvaren::bench::Clock::now();
        for (int call = 0; call < calls; ++call)
            run();
        return 1e3 * tolvaren::bench::seconds_since(start) / calls;
    };
    auto ours = [&] { benchmark::DoNotOptimize(tolvaren::input::normalize_input(paste)); };
    auto anchor = [&] { benchmark::DoNotOptimize(scan_with_pcre2(paste, link, id)); };
    ours(); // the allocator's pages and the patterns' JIT code are warm before the first pair
    anchor();
    Pairs result;
    for (int pair = 0; pair < pairs; ++pair) {
        double first = 0, second = 0;
        if (pair % 2 == 0) {
            first = time(ours);
            second = time(anchor);
        } else {
            second = time(anchor);
            first = time(ours);
        }
        result.ours.push_back(first);
        result.anchor.push_back(second);
        result.ratios.push_back(first / second);
    }
    return result;
}

} // namespace

BENCHMARK(BM_NormalizeInput)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_NormalizeInputCold)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_NormalizeInputOneLine)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatternsWithPcre2Jit)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->MinTime(2);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    using tolvaren::bench::Better;
    tolvaren::bench::Verdict verdict;
    struct Size {
        std::size_t mib;
        double limit_ms;
        int calls; // per side of a pair
    };
    for (auto const& size : { Size { 1, 20.0, 10 }, Size { 10, 200.0, 1 } }) {
        auto const pairs = interleaved(size.mib, 11, size.calls);
        auto const ours = tolvaren::bench::median(pairs.ours);
        auto const anchor = tolvaren::bench::median(pairs.anchor);
        auto const [low, high] = tolvaren::bench::spread(pairs.ratios);
        std::printf("%2zu MiB, %zu interleaved pairs: normalize_input %.2f ms, the patterns alone %.2f ms (medians); "
                    "ratio per pair: median %.2f, spread %.2f to %.2f\n",
            size.mib, pairs.ratios.size(), ours, anchor, tolvaren::bench::median(pairs.ratios), low, high);
        auto const what = "normalize_input, " + std::to_string(size.mib) + " MiB";
        auto const limit = std::to_string(static_cast<int>(size.limit_ms)) + " ms";
        verdict.line(what.c_str(), ours, limit.c_str(), size.limit_ms, "ms", Better::Lower, 1.0,
            "work that grows faster than the text (a rescan per line or per id), or a copy of the text per line");
        verdict.ratio_line(what.c_str(), ours, "the two patterns alone, PCRE2 JIT (median of pair ratios)", anchor,
            "ms", tolvaren::bench::median(pairs.ratios), Better::Lower, kMaxOverPatterns,
            "the normaliser costs far more than the scan every normaliser makes: per-character allocation, a "
            "regex engine without JIT, or a second pass over each line");
    }
    return verdict.met ? 0 : 2;
}
