// apply_job_event against the same rows written raw, in the same run on the same file system.
//
// Method. One store (open_job_store, kept open) holds a job of 20 items and a job of 2,000 items,
// filled before any timing. A round applies 500 JOB_PROGRESS events to one of them, each event one
// transaction that updates the job's counts and one of its items, as the realtime channel does. The
// anchor writes the same rows raw: a database of the store's own schema and settings (WAL,
// synchronous=FULL) holding the same two jobs, one connection opened once and kept open, the same
// events one transaction each (the job row made when missing, the job's counts, the event's item,
// COMMIT), with no read, no cache and no result. Ours and the anchor run as a pair on the same
// events, which of the two goes first turning each round, so that a slow stretch of the disk weighs
// on both alike; each figure is the median of the pairs' ratios, with their spread. Raw single-row
// commits (BEGIN, INSERT one row, COMMIT) are shown beside them as the floor of any write.
// Target: apply_job_event at both job sizes >= 85% of the rate of the same rows raw. It fails when an
// event alone costs more than its commit: statements or reads beyond the rows it writes, or work that
// grows with the job.
#include "common/measure.h"
#include "common/raw_same_rows.h"
#include "store/job_store.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using tolvaren::bench::Better;
using tolvaren::bench::StoredEvent;
namespace json = tolvaren::util::json;

constexpr int kEventsPerRound = 500;
constexpr int kRounds = 7;
constexpr char kScope[] = "bench-scope";

// The title alternates between a short and a longer text from one pass over the items to the next, so
// that every event changes the length of its item's stored text.
json::Value progress_payload(std::string const& job_id, int item, int completed, int pass)
{
    return *json::parse(R"({"jobId":")" + job_id + R"(","itemId":"item-)" + std::to_string(item)
        + R"(","position":)" + std::to_string(item) + R"(,"status":"SUCCEEDED_DEVICE","title":"商品标题 )"
        + std::to_string(item) + (pass % 2 ? "（第二版）" : "") + R"(","completedCount":)" + std::to_string(completed)
        + R"(,"successCount":)" + std::to_string(completed) + R"(,"failedCount":0})");
}

// A job of `items` items, the seq its next event carries and the item it is about.
struct BenchJob {
    std::string job_id;
    int items;
    std::int64_t next_seq { 1 };
    int next_item { 0 };
    int pass { 0 };

    // The next `count` progress events, cycling through the items.
    std::vector<StoredEvent> next_events(int count)
    {
        std::vector<StoredEvent> events;
        for (int i = 0; i < count; ++i) {
            events.push_back(
                { "JOB_PROGRESS", next_seq++, progress_payload(job_id, next_item, next_item + 1, pass) });
            if (++next_item == items) {
                next_item = 0;
                ++pass;
            }
        }
        return events;
    }
};

// Events per second over `events`, each applied alone; 0 when one fails.
double apply_rate(tolvaren::store::JobStore& store, std::vector<StoredEvent> const& events)
{
    auto const start = tolvaren::bench::Clock::now();
    for (auto const& event : events) {
        auto applied = tolvaren::store::apply_job_event(store, kScope, event.type, event.seq, event.payload);
        if (!applied || !*applied) {
            std::fprintf(stderr, "apply_job_event failed\n");
            return 0;
        }
    }
    return static_cast<double>(events.size()) / tolvaren::bench::seconds_since(start);
}

} // namespace

int main()
{
    tolvaren::testing::TempDir dir;
    auto opened = tolvaren::store::open_job_store(dir / "client.sqlite3");
    if (!opened) {
        std::fprintf(stderr, "cannot open the store\n");
        return 1;
    }
    auto& store = **opened;
    tolvaren::bench::RawSameRows same(dir / "same", kScope);
    std::vector<BenchJob> jobs { { "job-of-20", 20 }, { "job-of-2000", 2000 }, { "job-of-20000", 20000 } };
    for (auto& job : jobs) {
        // Both sides hold every item of the job before anything is timed.
        auto const fill = job.next_events(job.items);
        if (apply_rate(store, fill) == 0)
            return 1;
        same.rate(fill, job.job_id, false);
    }
    tolvaren::bench::RawCommits raw(dir / "raw.sqlite3");

    std::vector<double> raw_rates;
    std::vector<std::vector<double>> rates(jobs.size()), same_rates(jobs.size()), ratios(jobs.size()),
        cpu(jobs.size()), same_cpu(jobs.size());
    // Processor time (user + system) per transaction since `since`.
    auto const cpu_since = [](double since) {
        return 1e6 * (tolvaren::bench::process_cpu_seconds() - since) / kEventsPerRound;
    };
    for (int round = 0; round < kRounds; ++round) {
        raw_rates.push_back(raw.commit_rate(kEventsPerRound));
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            auto const events = jobs[j].next_events(kEventsPerRound);
            double ours = 0, theirs = 0, ours_cpu = 0, theirs_cpu = 0;
            auto const run_ours = [&] {
                auto const since = tolvaren::bench::process_cpu_seconds();
                ours = apply_rate(store, events);
                ours_cpu = cpu_since(since);
            };
            auto const run_theirs = [&] {
                auto const since = tolvaren::bench::process_cpu_seconds();
                theirs = same.rate(events, jobs[j].job_id, false);
                theirs_cpu = cpu_since(since);
            };
            tolvaren::bench::in_turns(round, run_ours, run_theirs);
            if (ours == 0)
                return 1;
            rates[j].push_back(ours);
            same_rates[j].push_back(theirs);
            ratios[j].push_back(ours / theirs);
            cpu[j].push_back(ours_cpu);
            same_cpu[j].push_back(theirs_cpu);
        }
    }

    std::printf("median of %d rounds of %d transactions each:\n", kRounds, kEventsPerRound);
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        auto const [low, high] = tolvaren::bench::spread(ratios[j]);
        std::printf("  job of %d items: processor time per transaction: apply_job_event %.1f us, the same rows raw "
                    "%.1f us; ratio of rates: median %.2f over %d pairs, spread %.2f to %.2f\n",
            jobs[j].items, tolvaren::bench::median(cpu[j]), tolvaren::bench::median(same_cpu[j]),
            tolvaren::bench::median(ratios[j]), kRounds, low, high);
    }
    tolvaren::bench::Verdict verdict;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        auto const what = "apply_job_event, JOB_PROGRESS, job of " + std::to_string(jobs[j].items) + " items";
        verdict.info(what.c_str(), tolvaren::bench::median(rates[j]),
            "raw single-row commits (WAL, synchronous=FULL, kept-open connection)", tolvaren::bench::median(raw_rates),
            "/s");
        verdict.ratio_line(what.c_str(), tolvaren::bench::median(rates[j]),
            "the same rows raw (median of pairs)", tolvaren::bench::median(same_rates[j]), "/s",
            tolvaren::bench::median(ratios[j]), Better::Higher, 0.85,
            "an event alone costs more than its commit: statements or reads beyond the rows it writes, or work "
            "that grows with the job");
    }
    return verdict.met ? 0 : 2;
}
