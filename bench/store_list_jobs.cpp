// Listing 200 jobs of 100 items each from the store and writing them as the page's JSON array, as
// list_jobs answers. Target: under 50 ms.
#include "store/job_store.h"
#include "support/temp_dir.h"
#include "util/json.h"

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

    std::vector<double> millis, listing_millis, cpu_millis;
    std::size_t bytes = 0;
    for (int run = 0; run < runs; ++run) {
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
    }
    std::sort(millis.begin(), millis.end());
    std::sort(listing_millis.begin(), listing_millis.end());
    std::sort(cpu_millis.begin(), cpu_millis.end());
    std::printf("list_local_jobs + serialize_job_list, 200 jobs x 100 items (%zu bytes of JSON):\n", bytes);
    std::printf("  median %.2f ms (target < 50 ms), slowest %.2f ms of %zu runs\n", millis[millis.size() / 2],
        millis.back(), millis.size());
    std::printf("  processor time of the thread: median %.2f ms, slowest %.2f ms\n", cpu_millis[cpu_millis.size() / 2],
        cpu_millis.back());
    std::printf("  of which listing (reading the rows): median %.2f ms\n", listing_millis[listing_millis.size() / 2]);
    return millis[millis.size() / 2] < 50.0 ? 0 : 2;
}
