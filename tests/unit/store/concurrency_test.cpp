// The connection is opened without SQLite's own mutex: only the store's lock keeps concurrent
// operations from meeting inside it. Several threads at once must each see whole operations.
#include "store_fixture.h"

#include <thread>

namespace {

using namespace tolvaren::store;
using namespace tolvaren::store::testing;

// Four threads each drive their own job in scope A through sequences 1 to 15. Each event adds a
// new item and sets completedCount to its sequence, so a whole job with completed count n has
// exactly n items.
TEST_F(StoreTest, OperationsFromSeveralThreadsAreSerialised)
{
    constexpr int kThreads = 4;
    constexpr int kEventsPerThread = 15;
    // One failure list per thread, so no two threads ever write the same vector.
    std::vector<std::string> failures[kThreads];
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread)
        threads.emplace_back([&, thread] {
            auto const job_id = "job-" + std::to_string(thread);
            for (int seq = 1; seq <= kEventsPerThread; ++seq) {
                auto applied = apply_job_event(*store, kScopeA, "JOB_PROGRESS", seq,
                    json(R"({"jobId":")" + job_id + R"(","itemId":"item-)" + std::to_string(seq)
                        + R"(","completedCount":)" + std::to_string(seq) + "}"));
                // A failure is recorded if the call errs, if the event was not applied, or if the
                // count does not match this event's sequence.
                if (!applied || !*applied || (*applied)->completed_count != seq)
                    failures[thread].push_back("event " + std::to_string(seq));
                // Readers in between: every listing shows whole jobs only.
                auto listed = list_local_jobs(*store, kScopeA);
                if (!listed)
                    failures[thread].push_back("listing");
                else
                    for (auto const& job : *listed)
                        if (static_cast<std::int64_t>(job.items.size()) != job.completed_count)
                            failures[thread].push_back("half-written " + job.job_id);
                if (!list_job_cursors(*store, kScopeA))
                    failures[thread].push_back("cursors");
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int thread = 0; thread < kThreads; ++thread)
        EXPECT_TRUE(failures[thread].empty()) << "thread " << thread << ": " << failures[thread].front();
    // Every job acked up to 15. There are 4 × 15 = 60 item rows, one per event, because each
    // sequence uses a distinct item id.
    EXPECT_EQ(
        raw->count("SELECT COUNT(*) FROM jobs WHERE last_acked_seq=" + std::to_string(kEventsPerThread)), kThreads);
    EXPECT_EQ(raw->count("SELECT COUNT(*) FROM job_items"), kThreads * kEventsPerThread);
}

} // namespace
