// Listing 200 jobs of 100 items each from the store and writing them as the page's JSON array, as
// list_jobs answers, beside SQLite doing the same work itself.
//
// Method. One store of 200 jobs x 100 items, saved through save_job_detail. A run is
// list_local_jobs + serialize_job_list; its wall time and this thread's processor time count. The
// anchor, in the same run and alternating with ours: one prepared statement on a second connection
// to the same database file, opened once, that reads the same rows in the same order and writes the
// same JSON with SQLite's own string functions (json_quote for every text); its text must be
// byte for byte ours. Medians of the runs (argument 1, default 30).
// Targets: median under 50 ms, and ours no slower than SQLite writing the same JSON itself.
#include "common/measure.h"
#include "store/job_store.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// CPU time of this thread: on a busy machine the wall clock also counts time spent waiting for a processor.
double thread_cpu_millis()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Job and item objects as the page's JSON has them, members in record order, absent ones left out,
// strings quoted by SQLite's json_quote.
constexpr char kAnchorSql[] = R"sql(
SELECT '[' || coalesce(group_concat(job, ','), '') || ']' FROM (
  SELECT '{"jobId":' || json_quote(job_id)
    || ',"requestId":' || json_quote(request_id)
    || CASE WHEN client_job_id IS NULL THEN '' ELSE ',"clientJobId":' || json_quote(client_job_id) END
    || ',"status":' || json_quote(status)
    || ',"totalCount":' || total_count
    || ',"completedCount":' || completed_count
    || ',"successCount":' || success_count
    || ',"failedCount":' || failed_count
    || ',"cancelledCount":' || cancelled_count
    || CASE WHEN queue_state IS NULL THEN '' ELSE ',"queueState":' || json_quote(queue_state) END
    || CASE WHEN queue_position IS NULL THEN '' ELSE ',"queuePosition":' || queue_position END
    || CASE WHEN queue_deadline_at IS NULL THEN '' ELSE ',"queueDeadlineAt":' || json_quote(queue_deadline_at) END
    || ',"createdAt":' || json_quote(created_at)
    || ',"updatedAt":' || json_quote(updated_at)
    || CASE WHEN package_id IS NULL THEN '' ELSE ',"packageId":' || json_quote(package_id) END
    || CASE WHEN package_file_name IS NULL THEN '' ELSE ',"packageFileName":' || json_quote(package_file_name) END
    || CASE WHEN package_sha256 IS NULL THEN '' ELSE ',"packageSha256":' || json_quote(package_sha256) END
    || CASE WHEN package_size_bytes IS NULL THEN '' ELSE ',"packageSizeBytes":' || package_size_bytes END
    || CASE WHEN downloaded_path IS NULL THEN '' ELSE ',"downloadedPath":' || json_quote(downloaded_path) END
    || ',"items":[' || coalesce((SELECT group_concat(item, ',') FROM (
         SELECT '{"itemId":' || json_quote(item_id)
             || CASE WHEN title IS NULL THEN '' ELSE ',"title":' || json_quote(title) END
             || ',"status":' || json_quote(status)
             || CASE WHEN error_code IS NULL THEN '' ELSE ',"errorCode":' || json_quote(error_code) END
             || CASE WHEN error_message IS NULL THEN '' ELSE ',"errorMessage":' || json_quote(error_message) END
             || '}' AS item
         FROM job_items WHERE job_items.job_id = jobs.job_id ORDER BY position IS NULL, position, item_id)), '')
    || ']}' AS job
  FROM jobs WHERE owner_scope = ?1 ORDER BY created_at DESC, job_id DESC
))sql";

class SqliteListing {
public:
    explicit SqliteListing(std::filesystem::path const& path)
    {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK
            || sqlite3_prepare_v2(m_db, kAnchorSql, -1, &m_statement, nullptr) != SQLITE_OK)
            std::fprintf(stderr, "anchor: %s\n", sqlite3_errmsg(m_db));
    }
    ~SqliteListing()
    {
        sqlite3_finalize(m_statement);
        sqlite3_close(m_db);
    }
    std::string list(char const* scope)
    {
        std::string text;
        sqlite3_bind_text(m_statement, 1, scope, -1, SQLITE_STATIC);
        if (m_statement && sqlite3_step(m_statement) == SQLITE_ROW)
            text.assign(reinterpret_cast<char const*>(sqlite3_column_text(m_statement, 0)),
                static_cast<std::size_t>(sqlite3_column_bytes(m_statement, 0)));
        sqlite3_reset(m_statement);
        return text;
    }

private:
    sqlite3* m_db { nullptr };
    sqlite3_stmt* m_statement { nullptr };
};

} // namespace

int main(int argc, char** argv)
{
    int const runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30; // fewer under an instruction counter
    using Clock = std::chrono::steady_clock;
    tolvaren::testing::TempDir dir;
    auto opened = tolvaren::store::open_job_store(dir / "client.sqlite3");
    if (!opened) {
        std::fprintf(stderr, "cannot open the store\n");
        return 1;
    }
    auto& store = **opened;
    for (int job = 0; job < 200; ++job) {
        char created[40];
        std::snprintf(created, sizeof created, "2026-01-01T%02d:%02d:00+00:00", job / 60, job % 60);
        std::string detail = R"({"job":{"jobId":"job-)" + std::to_string(job) + R"(","requestId":"req-)"
            + std::to_string(job) + R"(","clientJobId":"c","status":"COMPLETED","totalCount":100,)"
            + R"("completedCount":100,"successCount":97,"failedCount":3,"createdAt":")" + created
            + R"("},"packageInfo":{"packageId":"p","fileName":"result.tolv","sha256":")" + std::string(64, 'a')
            + R"(","sizeBytes":123456},"items":[)";
        for (int item = 0; item < 100; ++item) {
            if (item)
                detail += ',';
            detail += R"({"itemId":")" + std::to_string(600000000000 + job * 1000 + item) + R"(","position":)"
                + std::to_string(item) + R"(,"title":"商品标题 )" + std::to_string(item) + R"(","status":")"
                + (item % 33 == 0 ? R"(FAILED","errorCode":"ITEM_GONE","errorMessage":"商品已下架"})" : R"(SUCCESS"})");
        }
        detail += "]}";
        if (!tolvaren::store::save_job_detail(store, "bench-scope", *tolvaren::util::json::parse(detail))) {
            std::fprintf(stderr, "cannot save job %d\n", job);
            return 1;
        }
    }

    SqliteListing anchor(dir / "client.sqlite3");
    std::string ours_text;
    std::vector<double> millis, listing_millis, cpu_millis, anchor_millis, anchor_cpu_millis;
    std::size_t bytes = 0;
    for (int run = 0; run < runs; ++run) {
        auto const anchor_start = Clock::now();
        auto const anchor_cpu_start = thread_cpu_millis();
        auto const anchor_text = anchor.list("bench-scope");
        anchor_millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - anchor_start).count());
        anchor_cpu_millis.push_back(thread_cpu_millis() - anchor_cpu_start);

        auto const start = Clock::now();
        auto const cpu_start = thread_cpu_millis();
        auto listed = tolvaren::store::list_local_jobs(store, "bench-scope");
        if (!listed || listed->size() != 200 || listed->front().items.size() != 100) {
            std::fprintf(stderr, "listing failed\n");
            return 1;
        }
        auto const listed_at = Clock::now();
        auto const json = tolvaren::store::serialize_job_list(std::move(*listed));
        listing_millis.push_back(std::chrono::duration<double, std::milli>(listed_at - start).count());
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        cpu_millis.push_back(thread_cpu_millis() - cpu_start);
        bytes = json.size();
        if (json != anchor_text) {
            std::fprintf(stderr, "SQLite's listing differs from ours (%zu against %zu bytes)\n", anchor_text.size(),
                json.size());
            return 1;
        }
    }
    using tolvaren::bench::median;
    std::printf("list_local_jobs + serialize_job_list, 200 jobs x 100 items (%zu bytes of JSON), %zu runs:\n", bytes,
        millis.size());
    std::printf("  median %.2f ms, slowest %.2f ms; of which listing (reading the rows) %.2f ms\n", median(millis),
        *std::max_element(millis.begin(), millis.end()), median(listing_millis));
    std::printf("  processor time of the thread: median %.2f ms; SQLite's own %.2f ms\n", median(cpu_millis),
        median(anchor_cpu_millis));
    bool const in_time = median(millis) < 50.0;
    std::printf("median wall time %.2f ms (target < 50 ms) %s\n", median(millis), in_time ? "met" : "MISSED");
    tolvaren::bench::Verdict verdict;
    verdict.line("listing, processor time", median(cpu_millis), "SQLite writing the same JSON",
        median(anchor_cpu_millis), "ms", tolvaren::bench::Better::Lower, 1.0);
    return in_time && verdict.met ? 0 : 2;
}
