// Job events applied per second, against this machine's raw rate of single-row committed
// transactions with the same journal settings (WAL, synchronous=FULL), measured in the same run on
// the same file system. Target: at least 70% of the raw rate.
#include "store/job_store.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTransactionsPerRun = 500;
constexpr int kRuns = 5;

bool exec(sqlite3* db, char const* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Rate of BEGIN; INSERT one row; COMMIT on a bare connection.
double raw_rate(std::filesystem::path const& path)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    exec(db,
        "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, "
        "v TEXT NOT NULL);");
    sqlite3_stmt *begin, *insert, *commit;
    sqlite3_prepare_v2(db, "BEGIN DEFERRED", -1, &begin, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO t(v) VALUES(?1)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
    auto const start = Clock::now();
    for (int i = 0; i < kTransactionsPerRun; ++i) {
        sqlite3_step(begin);
        sqlite3_reset(begin);
        sqlite3_bind_text(insert, 1, "2026-01-01T00:00:00.123+00:00", -1, SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE)
            std::fprintf(stderr, "raw insert failed\n");
        sqlite3_reset(insert);
        if (sqlite3_step(commit) != SQLITE_DONE)
            std::fprintf(stderr, "raw commit failed\n");
        sqlite3_reset(commit);
    }
    std::chrono::duration<double> const took = Clock::now() - start;
    sqlite3_finalize(begin);
    sqlite3_finalize(insert);
    sqlite3_finalize(commit);
    sqlite3_close(db);
    return kTransactionsPerRun / took.count();
}

// Rate of apply_job_event: JOB_PROGRESS events of one job of 20 items, each one transaction.
double apply_rate(tolvaren::store::JobStore& store, std::int64_t& next_seq)
{
    std::vector<tolvaren::util::json::Value> payloads;
    for (int i = 0; i < kTransactionsPerRun; ++i)
        payloads.push_back(*tolvaren::util::json::parse(R"({"jobId":"bench-job","itemId":"item-)"
            + std::to_string(i % 20) + R"(","status":"SUCCESS","title":"标题","completedCount":)" + std::to_string(i)
            + R"(,"successCount":)" + std::to_string(i) + "}"));
    auto const start = Clock::now();
    for (auto const& payload : payloads) {
        auto applied = tolvaren::store::apply_job_event(store, "bench-scope", "JOB_PROGRESS", next_seq++, payload);
        if (!applied || !*applied)
            std::fprintf(stderr, "apply failed\n");
    }
    std::chrono::duration<double> const took = Clock::now() - start;
    return kTransactionsPerRun / took.count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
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
    std::int64_t next_seq = 1;
    std::vector<double> raw, applied;
    // Interleaved, so that a slow stretch of the disk weighs on both sides alike.
    for (int run = 0; run < kRuns; ++run) {
        raw.push_back(raw_rate(dir / "raw.sqlite3"));
        applied.push_back(apply_rate(**opened, next_seq));
    }
    auto const raw_median = median(raw);
    auto const apply_median = median(applied);
    std::printf("raw single-row transactions (WAL, synchronous=FULL): %.0f /s (median of %d runs of %d)\n", raw_median,
        kRuns, kTransactionsPerRun);
    std::printf("apply_job_event (JOB_PROGRESS, job of 20 items):     %.0f events/s\n", apply_median);
    std::printf("ratio: %.1f%% of raw (target >= 70%%)\n", 100.0 * apply_median / raw_median);
    return apply_median >= 0.7 * raw_median ? 0 : 2;
}
