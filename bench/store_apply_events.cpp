// apply_job_event against the floor of any store write, in the same run on the same file system.
//
// Method. One store (open_job_store, kept open) holds a job of 20 items and a job of 2,000 items,
// filled before any timing. A round applies 500 JOB_PROGRESS events to one of them, each event one
// transaction that updates the job's counts and one of its items, as the realtime channel does. The
// anchor is raw SQLite in the same folder: BEGIN, INSERT one row, COMMIT, on a connection that was
// opened once and stays open for the whole run, with the store's journal settings (WAL,
// synchronous=FULL), 500 transactions a round. The rounds of the three take turns, so that a slow
// stretch of the disk weighs on all alike; each figure is the median of its rounds.
// Target: apply_job_event at both job sizes >= 85% of the raw commit rate.
#include "common/measure.h"
#include "store/job_store.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using tolvaren::bench::Better;
namespace json = tolvaren::util::json;

constexpr int kEventsPerRound = 500;
constexpr int kRounds = 7;
constexpr char kScope[] = "bench-scope";

json::Value progress_payload(std::string const& job_id, int item, int completed)
{
    return *json::parse(R"({"jobId":")" + job_id + R"(","itemId":"item-)" + std::to_string(item)
        + R"(","position":)" + std::to_string(item) + R"(,"status":"SUCCEEDED_DEVICE","title":"商品标题 )"
        + std::to_string(item) + R"(","completedCount":)" + std::to_string(completed) + R"(,"successCount":)"
        + std::to_string(completed) + "}");
}

// A job of `items` items, and the seq its next event carries.
struct BenchJob {
    std::string job_id;
    int items;
    std::int64_t next_seq { 1 };
    int next_item { 0 };
};

bool apply(tolvaren::store::JobStore& store, BenchJob& job, json::Value const& payload)
{
    auto applied = tolvaren::store::apply_job_event(store, kScope, "JOB_PROGRESS", job.next_seq++, payload);
    return applied && *applied;
}

// Events per second over one round; the payloads are made before the clock starts.
double apply_rate(tolvaren::store::JobStore& store, BenchJob& job)
{
    std::vector<json::Value> payloads;
    for (int i = 0; i < kEventsPerRound; ++i) {
        payloads.push_back(progress_payload(job.job_id, job.next_item, job.next_item + 1));
        job.next_item = (job.next_item + 1) % job.items;
    }
    auto const start = tolvaren::bench::Clock::now();
    for (auto const& payload : payloads) {
        if (!apply(store, job, payload)) {
            std::fprintf(stderr, "apply_job_event failed\n");
            return 0;
        }
    }
    return kEventsPerRound / tolvaren::bench::seconds_since(start);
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
    std::vector<BenchJob> jobs { { "job-of-20", 20 }, { "job-of-2000", 2000 } };
    for (auto& job : jobs) {
        for (int item = 0; item < job.items; ++item) {
            if (!apply(store, job, progress_payload(job.job_id, item, item + 1))) {
                std::fprintf(stderr, "cannot fill %s\n", job.job_id.c_str());
                return 1;
            }
        }
    }
    tolvaren::bench::RawCommits raw(dir / "raw.sqlite3");

    std::vector<double> raw_rates, raw_cpu;
    std::vector<std::vector<double>> job_rates(jobs.size()), job_cpu(jobs.size());
    // Processor time (user + system) per transaction of a round.
    auto const cpu_of = [](double since) {
        return 1e6 * (tolvaren::bench::process_cpu_seconds() - since) / kEventsPerRound;
    };
    for (int round = 0; round < kRounds; ++round) {
        auto cpu = tolvaren::bench::process_cpu_seconds();
        raw_rates.push_back(raw.commit_rate(kEventsPerRound));
        raw_cpu.push_back(cpu_of(cpu));
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            cpu = tolvaren::bench::process_cpu_seconds();
            job_rates[j].push_back(apply_rate(store, jobs[j]));
            job_cpu[j].push_back(cpu_of(cpu));
        }
    }

    std::printf("median of %d rounds of %d transactions:\n", kRounds, kEventsPerRound);
    std::printf("  processor time per transaction: raw %.1f us", tolvaren::bench::median(raw_cpu));
    for (std::size_t j = 0; j < jobs.size(); ++j)
        std::printf(", apply_job_event (%d items) %.1f us", jobs[j].items, tolvaren::bench::median(job_cpu[j]));
    std::printf("\n");
    tolvaren::bench::Verdict verdict;
    auto const raw_median = tolvaren::bench::median(raw_rates);
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        auto what = "apply_job_event, JOB_PROGRESS, job of " + std::to_string(jobs[j].items) + " items";
        verdict.line(what.c_str(), tolvaren::bench::median(job_rates[j]),
            "raw single-row commits (WAL, synchronous=FULL, kept-open connection)", raw_median, "/s", Better::Higher,
            0.85);
    }
    return verdict.met ? 0 : 2;
}
