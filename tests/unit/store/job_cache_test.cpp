// The job an event hands back comes from the store's cache of the job: it must always be the job as a
// fresh load reads it from the file, however the rows changed in between (another write path of the
// store, another program, a rolled-back event), and its JSON the same text the page would get from
// the loaded record.
#include "store_fixture.h"

#include "store/details/job_cache.h"

#include <functional>
#include <random>

namespace {

using namespace tolvaren::store;
using namespace tolvaren::store::testing;

class JobCacheTest : public StoreTest {
public:
    using StoreTest::raw;
    using StoreTest::save;
    using StoreTest::store;

    StoredJob event(
        std::string_view type, std::int64_t seq, std::string const& payload, std::string_view owner = kScopeA)
    {
        auto result = apply_job_event(*store, owner, type, seq, json(payload));
        if (!result) {
            ADD_FAILURE() << "event refused: " << result.error().text;
            return {};
        }
        return std::move(*result);
    }

    // The handed-back job against a fresh load of the same job from the file.
    void expect_fresh(StoredJob const& stored, std::string_view owner = kScopeA)
    {
        ASSERT_TRUE(stored);
        auto loaded = load_job(*store, owner, stored->job_id);
        ASSERT_TRUE(loaded && *loaded);
        EXPECT_EQ(*stored, **loaded);
        EXPECT_EQ(serialize_stored_job(stored), serialize_job_record(**loaded));
    }

    static std::string progress(std::string const& item_id, std::string const& status, std::string extra = "")
    {
        return R"({"jobId":"j1","itemId":")" + item_id + R"(","status":")" + status + R"(")" + extra + "}";
    }
};

TEST_F(JobCacheTest, EveryOtherWayTheRowsChangeShowsInTheNextEvent)
{
    struct Case {
        char const* name;
        std::function<void(JobCacheTest&)> change; // between two events of the job
    };
    Case const cases[] = {
        { "a detail rewrites an item and the counts",
            [](JobCacheTest& test) {
                test.save(kScopeA,
                    R"({"job":{"jobId":"j1","status":"RUNNING","completedCount":9,"eventSeq":2},)"
                    R"("items":[{"itemId":"i1","position":7,"status":"FROM_DETAIL","title":"D"}]})");
            } },
        { "an older detail adds an item",
            [](JobCacheTest& test) {
                test.save(kScopeA, R"({"job":{"jobId":"j1","eventSeq":1},"items":[{"itemId":"i0","position":0}]})");
            } },
        { "a submission adds its items",
            [](JobCacheTest& test) {
                ASSERT_TRUE(record_submitted_job(
                    *test.store, kScopeA, "j1", "r1", "c1", json(R"({"status":"QUEUED"})"), { "i9", "i1", "i5" }));
            } },
        { "a downloaded path",
            [](JobCacheTest& test) { ASSERT_TRUE(set_downloaded_path(*test.store, kScopeA, "j1", "/p")); } },
        { "another program writes an item",
            [](JobCacheTest& test) {
                test.raw->exec("UPDATE job_items SET status='ELSEWHERE',title=NULL WHERE item_id='i1'");
            } },
        { "another program adds an item and changes the job",
            [](JobCacheTest& test) {
                test.raw->exec("INSERT INTO job_items(job_id,item_id,position,status) VALUES('j1','i3',1,'NEW');"
                               "UPDATE jobs SET failed_count=4 WHERE job_id='j1'");
            } },
        { "a write through the store's own connection beside its operations",
            [](JobCacheTest& test) {
                ASSERT_TRUE(
                    test.store->connection->execute_batch("UPDATE job_items SET status='BESIDE' WHERE item_id='i1'"));
            } },
        { "an event rolled back after writing its item",
            [](JobCacheTest& test) {
                test.raw->exec("CREATE TRIGGER refuse_seq BEFORE UPDATE OF last_acked_seq ON jobs "
                               "WHEN NEW.last_acked_seq=3 BEGIN SELECT RAISE(ABORT,'refused'); END");
                auto refused = apply_job_event(*test.store, kScopeA, "JOB_PROGRESS", 3,
                    json(progress("i1", "ROLLED_BACK", R"(,"completedCount":50)")));
                ASSERT_FALSE(refused);
                test.raw->exec("DROP TRIGGER refuse_seq");
            } },
        { "a refused event of the job",
            [](JobCacheTest& test) {
                ASSERT_FALSE(apply_job_event(*test.store, kScopeA, "JOB_PROGRESS", 3, json(R"({"jobId":"j1"})")));
            } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        raw->exec("DELETE FROM job_items; DELETE FROM jobs");
        store.reset(); // each case starts from a store that has cached nothing
        store = *open_job_store(path());
        expect_fresh(event("JOB_PROGRESS", 1, progress("i1", "RUNNING", R"(,"position":2,"title":"T")")));
        expect_fresh(event("JOB_PROGRESS", 2, progress("i2", "RUNNING", R"(,"position":4)")));
        row.change(*this);
        // A repeated event writes nothing, and the next one touches another item: only a cache that
        // saw the change shows it.
        expect_fresh(event("JOB_PROGRESS", 2, progress("i2", "REPEATED")));
        expect_fresh(event("JOB_PROGRESS", 4, progress("i2", "SUCCEEDED", R"(,"position":4)")));
        expect_fresh(event("JOB_ACCEPTED", 5, R"({"jobId":"j1","status":"RUNNING"})"));
    }
}

TEST_F(JobCacheTest, ItemsKeepTheLoadOrderWhereverAnEventPutsThem)
{
    struct Step {
        char const* item_id;
        char const* position; // JSON member text, empty for none
    };
    Step const steps[] = {
        { "m", R"(,"position":5)" }, { "a", R"(,"position":5)" }, // equal positions: by item id
        { "z", "" }, { "b", "" }, // no position: after the rest, by item id
        { "c", R"(,"position":-3)" }, { "m", "" }, // without a position the stored one stays
        { "m", R"(,"position":1)" }, // moved
        { "z", R"(,"position":9)" }, { "b", R"(,"position":0)" }, { "a", R"(,"position":6)" },
        { "é", R"(,"position":6)" }, { "B", R"(,"position":6)" }, // byte order of item ids
    };
    std::int64_t seq = 0;
    for (auto const& step : steps) {
        SCOPED_TRACE(std::string(step.item_id) + step.position);
        ++seq; // one event, one seq: its status text names it
        auto stored = event("JOB_PROGRESS", seq, progress(step.item_id, "S" + std::to_string(seq), step.position));
        expect_fresh(stored);
    }
}

TEST_F(JobCacheTest, ALongJobHeardItemByItemThenRewrittenIsAsStoredThroughout)
{
    // As a fast stream writes a long job: each item first in position order (every one after the
    // others), then each again with a longer text, then some moved to the front. The items span
    // several of the cache's runs of texts.
    auto const items = 3 * static_cast<int>(tolvaren::store::details::CachedJob::kItemsPerChunk) + 5;
    std::int64_t seq = 0;
    auto const write = [&](int item, std::string const& status, std::string const& extra) {
        auto const position = R"(,"position":)" + std::to_string(item) + extra;
        return event("JOB_PROGRESS", ++seq, progress("item-" + std::to_string(1000 + item), status, position));
    };
    for (int item = 0; item < items; ++item) {
        auto stored = write(item, "RUNNING", "");
        if (item % 16 == 0 || item + 1 == items)
            expect_fresh(stored);
    }
    for (int item = 0; item < items; ++item) {
        auto stored = write(item, "SUCCEEDED_DEVICE", R"(,"title":"商品标题 )" + std::to_string(item) + R"(")");
        if (item % 16 == 0 || item + 1 == items)
            expect_fresh(stored);
    }
    for (int item = items - 1; item > 0; item -= 37)
        expect_fresh(event("JOB_PROGRESS", ++seq,
            progress("item-" + std::to_string(1000 + item), "MOVED", R"(,"position":-)" + std::to_string(item))));
}

TEST_F(JobCacheTest, AJobHandedOutNeverChangesAfterwards)
{
    auto first = event("JOB_PROGRESS", 1, progress("i1", "RUNNING"));
    auto const first_record = *first;
    auto const first_json = serialize_stored_job(first);
    auto second = event("JOB_PROGRESS", 2, progress("i1", "SUCCEEDED", R"(,"title":"longer than before")"));
    auto third = event("JOB_PROGRESS", 3, progress("i2", "RUNNING"));
    EXPECT_EQ(*first, first_record);
    EXPECT_EQ(serialize_stored_job(first), first_json);
    EXPECT_EQ(second->items.size(), 1u);
    EXPECT_EQ(second->items[0].status, "SUCCEEDED");
    expect_fresh(third);
}

TEST_F(JobCacheTest, AnEventOfAnotherScopeTakesTheJobAndItsItems)
{
    save(kScopeB, R"({"job":{"jobId":"j1"},"items":[{"itemId":"i1","position":0,"status":"PENDING"}]})");
    expect_fresh(event("JOB_PROGRESS", 1, progress("i2", "RUNNING", R"(,"position":1)"), kScopeB), kScopeB);
    expect_fresh(event("JOB_PROGRESS", 2, progress("i1", "RUNNING"), kScopeA));
    expect_fresh(event("JOB_PROGRESS", 1, progress("i1", "REPEATED"), kScopeB), kScopeB); // not applied
}

// Random runs of every write path against one another, each event checked against a fresh load. Half
// the seeds spread their items over several of the cache's runs of item texts, so that items move
// from run to run; a job handed out earlier is checked to stay as it was.
TEST_F(JobCacheTest, RandomMixesOfWritesAlwaysHandBackTheStoredJob)
{
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        raw->exec("DELETE FROM job_items; DELETE FROM jobs");
        std::mt19937 random(seed);
        auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        bool const long_jobs = seed % 2 == 0;
        int const items = long_jobs ? 5 * static_cast<int>(tolvaren::store::details::CachedJob::kItemsPerChunk) : 30;
        int const steps = long_jobs ? 1500 : 250;
        std::int64_t seqs[2] = { 0, 0 };
        StoredJob held;
        std::string held_json;
        for (int step = 0; step < steps; ++step) {
            if (held) {
                ASSERT_EQ(serialize_stored_job(held), held_json) << "a job handed out changed afterwards";
            }
            auto const job = "job-" + std::to_string(pick(2));
            auto& seq = seqs[job.back() - '0'];
            auto const item = "item-" + std::to_string(pick(items));
            auto const position
                = pick(4) ? R"(,"position":)" + std::to_string(pick(items * 2 / 3)) : std::string();
            auto const title = pick(2) ? R"(,"title":"t)" + std::to_string(pick(1000)) + R"(")" : std::string();
            auto const status = std::string(pick(2) ? "RUNNING" : "SUCCEEDED_DEVICE");
            switch (pick(12)) {
            case 0:
                save(kScopeA,
                    R"({"job":{"jobId":")" + job + R"(","status":"D","eventSeq":)" + std::to_string(seq - pick(3) + 1)
                        + R"(},"items":[{"itemId":")" + item + R"(")" + position + R"(,"status":"FROM_DETAIL"}]})");
                break;
            case 1:
                (void)record_submitted_job(
                    *store, kScopeA, job, "r-" + job, std::nullopt, json("{}"), { item, "item-x" });
                break;
            case 2:
                ASSERT_TRUE(set_downloaded_path(*store, kScopeA, job, "/p" + std::to_string(step)));
                break;
            case 3:
                raw->exec("UPDATE job_items SET status='RAW" + std::to_string(step) + "' WHERE job_id='" + job
                    + "' AND item_id='" + item + "'");
                break;
            case 4:
                // Refused: no item.
                ASSERT_FALSE(
                    apply_job_event(*store, kScopeA, "JOB_PROGRESS", seq + 1, json(R"({"jobId":")" + job + R"("})")));
                break;
            case 5: {
                auto stored = event("JOB_TERMINAL", ++seq,
                    R"({"jobId":")" + job + R"(","status":"COMPLETED","completedCount":)" + std::to_string(step) + "}");
                expect_fresh(stored);
                break;
            }
            case 6: {
                auto stored = event("PACKAGE_READY", ++seq,
                    R"({"jobId":")" + job + R"(","packageId":"p)" + std::to_string(step) + R"("})");
                expect_fresh(stored);
                break;
            }
            case 7: {
                // A repeated seq changes nothing and still hands back the job.
                if (seq == 0)
                    break;
                auto stored = event("JOB_PROGRESS", seq, R"({"jobId":")" + job + R"(","itemId":")" + item + R"("})");
                expect_fresh(stored);
                break;
            }
            default: {
                auto stored = event("JOB_PROGRESS", ++seq,
                    R"({"jobId":")" + job + R"(","itemId":")" + item + R"(","status":")" + status + R"(")" + position
                        + title + R"(,"completedCount":)" + std::to_string(step) + "}");
                expect_fresh(stored);
                if (pick(10) == 0) {
                    held = stored;
                    held_json = serialize_stored_job(held);
                }
                break;
            }
            }
            // A detail may have raised the acknowledged seq past ours.
            seq = std::max<std::int64_t>(
                seq, raw->count("SELECT COALESCE(MAX(last_acked_seq),0) FROM jobs WHERE job_id='" + job + "'"));
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

} // namespace
