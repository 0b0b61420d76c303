// The event writer of a connection against a real store: what it writes, shows to the page and hands
// back when groups touch more jobs than the store's cache holds, when a group's COMMIT fails, and
// once the client has told the connection's task to stop. The store's commits wait at a gate the
// test opens (CommitGate), so that which events share a group is the test's to decide, not the
// machine's speed.
#include "realtime/details/event_writer.h"

#include "shell/app_state.h"
#include "store/details/job_cache.h"
#include "store/details/sqlite.h"
#include "store/job_store.h"
#include "support/realtime_support.h"
#include "support/test_app.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace tolvaren::testing {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using realtime::details::EventWriter;
using realtime::details::QueuedEvent;
using realtime::details::WrittenEvent;

constexpr char kScope[] = "scope-writer";
constexpr char kOtherScope[] = "scope-other-key";

// One connection's writer, with its strand on a thread of the test.
class WritingConnection {
public:
    WritingConnection(std::shared_ptr<shell::AppState> state, std::string owner_scope)
        : m_work(net::make_work_guard(m_context))
        , m_strand(net::make_strand(m_context))
    {
        m_writer = std::make_shared<EventWriter>(
            std::move(state), std::move(owner_scope), m_strand, [this] { on_handed_back(); },
            [this] { return m_stopped.load(); });
        m_thread = std::thread([this] { m_context.run(); });
    }
    ~WritingConnection()
    {
        EXPECT_TRUE(wait_until([&] { return settled(); })) << "events still in flight";
        m_work.reset();
        m_thread.join();
    }
    WritingConnection(WritingConnection const&) = delete;
    WritingConnection& operator=(WritingConnection const&) = delete;

    void push(std::string type, std::int64_t seq, std::string job_id, std::string const& payload_json)
    {
        auto payload = util::json::parse(payload_json);
        ASSERT_TRUE(payload) << payload_json;
        QueuedEvent event { std::move(type), seq, std::move(job_id), "m-" + std::to_string(seq), std::move(*payload) };
        on_strand([&] { m_writer->push(std::move(event)); });
    }
    // As a sign-out or a sign-in with another Key tells the connection's task.
    void stop() { m_stopped = true; }
    bool settled()
    {
        bool done = false;
        on_strand([&] { done = m_writer->in_flight() == 0; });
        return done;
    }
    std::vector<WrittenEvent> handed_back()
    {
        std::lock_guard lock(m_mutex);
        std::vector<WrittenEvent> copy;
        for (auto const& event : m_handed_back)
            copy.push_back({ event.type, event.seq, event.job_id, event.message_id, event.outcome });
        return copy;
    }

private:
    template<typename F> void on_strand(F&& f)
    {
        std::promise<void> done;
        net::post(m_strand, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
    void on_handed_back()
    {
        auto written = m_writer->take_written();
        std::lock_guard lock(m_mutex);
        for (auto& event : written)
            m_handed_back.push_back(std::move(event));
    }

    net::io_context m_context;
    net::executor_work_guard<net::io_context::executor_type> m_work;
    net::strand<net::io_context::executor_type> m_strand;
    std::shared_ptr<EventWriter> m_writer;
    std::atomic<bool> m_stopped { false };
    std::mutex m_mutex;
    std::vector<WrittenEvent> m_handed_back;
    std::thread m_thread;
};

class EventWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_app = make_test_app();
        ASSERT_TRUE(m_app->state);
    }
    std::shared_ptr<shell::AppState> const& state() { return m_app->state; }
    store::JobStore& job_store() { return *m_app->state->store; }

    std::optional<store::JobRecord> stored(std::string const& job_id, std::string const& scope = kScope)
    {
        auto job = store::load_job(job_store(), scope, job_id);
        EXPECT_TRUE(job);
        if (!job || !*job)
            return std::nullopt;
        return std::move(**job);
    }
    std::int64_t last_acked_seq(std::string const& job_id)
    {
        auto lock = store::lock_store(job_store());
        EXPECT_TRUE(lock);
        auto statement = lock->connection().prepare_cached("SELECT last_acked_seq FROM jobs WHERE job_id=?1");
        EXPECT_TRUE(statement);
        EXPECT_TRUE(statement->bind_text(1, job_id));
        auto row = statement->step();
        if (!row || !*row)
            return -1;
        return *store::details::column_int64(statement->get(), 0);
    }
    // The job records the page received, oldest first.
    std::vector<util::json::Value> page_jobs()
    {
        std::vector<util::json::Value> jobs;
        for (auto const& event : m_app->events->events()) {
            auto payload = util::json::parse(event.payload);
            if (payload && payload->find("kind") && payload->find("kind")->text == "job")
                jobs.push_back(*payload->find("job"));
        }
        return jobs;
    }

private:
    std::unique_ptr<TestApp> m_app;
};

std::string progress(std::string const& job_id, std::string const& item_id, std::int64_t position)
{
    return R"({"jobId":")" + job_id + R"(","itemId":")" + item_id + R"(","position":)" + std::to_string(position)
        + R"(,"status":"SUCCEEDED_DEVICE","completedCount":1})";
}

std::string terminal(std::string const& job_id)
{
    return R"({"jobId":")" + job_id + R"(","status":"COMPLETED","completedCount":1,"successCount":1})";
}

TEST_F(EventWriterTest, AGroupOverMoreJobsThanTheCacheHoldsIsWrittenShownAndHandedBackWhole)
{
    // The cache is full of jobs that events wrote.
    constexpr auto kHeld = store::details::JobCache::kCapacity;
    for (std::size_t i = 0; i < kHeld; ++i) {
        auto payload = util::json::parse(R"({"jobId":"held-)" + std::to_string(i) + R"(","status":"RUNNING"})");
        ASSERT_TRUE(store::apply_job_event(job_store(), kScope, "JOB_ACCEPTED", 1, *payload));
    }
    CommitGate gate(job_store());
    WritingConnection connection(state(), kScope);
    // A first event holds the store in its commit, so that the rest arrive together as one group:
    // two jobs the cache does not hold ahead of the ones it holds.
    connection.push("JOB_PROGRESS", 2, "held-0", progress("held-0", "first", 0));
    ASSERT_TRUE(gate.wait_for_commit(1));
    std::vector<std::string> job_ids { "new-0", "new-1" };
    for (std::size_t i = 1; i < kHeld; ++i)
        job_ids.push_back("held-" + std::to_string(i));
    job_ids.push_back("held-0");
    std::int64_t seq = 3;
    for (auto const& job_id : job_ids)
        connection.push("JOB_PROGRESS", seq++, job_id, progress(job_id, "item", 1));
    for (auto const& job_id : job_ids)
        connection.push("JOB_TERMINAL", seq++, job_id, terminal(job_id));
    gate.let_through(INT_MAX);
    ASSERT_TRUE(wait_until([&] { return connection.settled(); }));
    EXPECT_EQ(gate.commits(), 2) << "the events after the first were not written as one group";

    auto const handed = connection.handed_back();
    ASSERT_EQ(handed.size(), 1 + 2 * job_ids.size());
    // Every event went through; each JOB_TERMINAL hands back the counts of the job it completed, as
    // the group left it: as it is stored now.
    for (auto const& event : handed) {
        ASSERT_TRUE(event.outcome) << event.job_id << " " << event.seq;
        ASSERT_EQ(event.outcome->has_value(), event.type == "JOB_TERMINAL") << event.job_id << " " << event.seq;
        if (event.type != "JOB_TERMINAL")
            continue;
        auto const job = stored(event.job_id);
        ASSERT_TRUE(job) << event.job_id;
        EXPECT_EQ((*event.outcome)->success_count, job->success_count) << event.job_id;
        EXPECT_EQ((*event.outcome)->failed_count, job->failed_count) << event.job_id;
    }
    for (auto const& job_id : job_ids) {
        auto const job = stored(job_id);
        ASSERT_TRUE(job) << job_id;
        EXPECT_EQ(job->status, "COMPLETED") << job_id;
        EXPECT_EQ(job->items.size(), job_id == "held-0" ? 2u : 1u) << job_id;
        // The page's last record of the job is the job as stored.
        std::optional<util::json::Value> last;
        for (auto const& shown : page_jobs())
            if (shown.find("jobId")->text == job_id)
                last = shown;
        ASSERT_TRUE(last) << job_id;
        EXPECT_EQ(last->find("status")->text, "COMPLETED") << job_id;
        EXPECT_EQ(last->find("items")->elements.size(), job->items.size()) << job_id;
    }
}

TEST_F(EventWriterTest, AFailedCommitOfAGroupEndingInARefusedEventEndsTheWriting)
{
    CommitGate gate(job_store());
    {
        WritingConnection connection(state(), kScope);
        connection.push("JOB_PROGRESS", 1, "job-a", progress("job-a", "i1", 1));
        ASSERT_TRUE(gate.wait_for_commit(1));
        // The next group: an event of the job, and last one the store refuses before it is touched.
        connection.push("JOB_PROGRESS", 2, "job-a", progress("job-a", "i2", 2));
        connection.push("JOB_ACCEPTED", 0, "job-b", R"({"jobId":"job-b"})");
        gate.fail(2);
        gate.let_through(1);
        ASSERT_TRUE(gate.wait_for_commit(2));
        // Arrives while that group commits, and fails.
        connection.push("JOB_PROGRESS", 3, "job-a", progress("job-a", "i3", 3));
        gate.let_through(INT_MAX);
        ASSERT_TRUE(wait_until([&] { return connection.settled(); }));

        EXPECT_EQ(last_acked_seq("job-a"), 1) << "an event after the failed commit was written";
        auto const handed = connection.handed_back();
        ASSERT_GE(handed.size(), 2u);
        EXPECT_TRUE(handed[0].outcome);
        ASSERT_FALSE(handed[1].outcome);
        EXPECT_TRUE(store::is_database_failure(handed[1].outcome.error()));
        for (auto const& event : handed)
            EXPECT_NE(event.seq, 3) << "seq 3 was handed back";
    }
    // The next connection: the service sends again what was not acknowledged, and it is stored.
    WritingConnection next(state(), kScope);
    next.push("JOB_PROGRESS", 2, "job-a", progress("job-a", "i2", 2));
    next.push("JOB_PROGRESS", 3, "job-a", progress("job-a", "i3", 3));
    ASSERT_TRUE(wait_until([&] { return next.settled(); }));
    EXPECT_EQ(last_acked_seq("job-a"), 3);
    auto const job = stored("job-a");
    ASSERT_TRUE(job);
    ASSERT_EQ(job->items.size(), 3u);
    EXPECT_EQ(job->items[1].item_id, "i2");
}

TEST_F(EventWriterTest, AfterTheStopNothingMoreIsWrittenOrShown)
{
    CommitGate gate(job_store());
    WritingConnection connection(state(), kScope);
    connection.push("JOB_TERMINAL", 1, "job-old", terminal("job-old"));
    ASSERT_TRUE(gate.wait_for_commit(1));
    connection.push("JOB_PROGRESS", 2, "job-old", progress("job-old", "late", 1));
    connection.push("JOB_ACCEPTED", 1, "job-later", R"({"jobId":"job-later"})");
    // Sign-out: the task is told to stop, then the page is told the client signed out.
    connection.stop();
    gate.let_through(INT_MAX);
    ASSERT_TRUE(wait_until([&] { return connection.settled(); }));

    EXPECT_TRUE(page_jobs().empty()) << "a job reached the page after the stop";
    EXPECT_EQ(last_acked_seq("job-old"), 1); // the group begun before the stop is committed
    EXPECT_EQ(last_acked_seq("job-later"), -1) << "a group was written after the stop";
    EXPECT_EQ(gate.commits(), 1);
}

TEST_F(EventWriterTest, AStoppedConnectionOfTheOldKeyTakesNoRowBackFromTheNewOne)
{
    CommitGate gate(job_store());
    WritingConnection old_key(state(), kOtherScope);
    old_key.push("JOB_PROGRESS", 1, "job-shared", progress("job-shared", "i1", 1));
    ASSERT_TRUE(gate.wait_for_commit(1));
    // A sign-in with another Key of the account stops the old task; the new connection writes the job.
    old_key.stop();
    WritingConnection new_key(state(), kScope);
    new_key.push("JOB_PROGRESS", 2, "job-shared", progress("job-shared", "i2", 2));
    gate.let_through(INT_MAX);
    ASSERT_TRUE(wait_until([&] { return new_key.settled() && old_key.settled(); }));
    ASSERT_TRUE(stored("job-shared", kScope));

    // The old connection has not seen its stop yet and hands its writer one more event of the job.
    old_key.push("JOB_PROGRESS", 3, "job-shared", progress("job-shared", "i3", 3));
    ASSERT_TRUE(wait_until([&] { return old_key.settled(); }));
    auto const job = stored("job-shared", kScope);
    ASSERT_TRUE(job) << "the job went back to the old Key's owner scope";
    EXPECT_EQ(last_acked_seq("job-shared"), 2);
    for (auto const& shown : page_jobs())
        EXPECT_EQ(shown.find("items")->elements.size(), 2u) << "the old connection showed the job";
}

} // namespace
} // namespace tolvaren::testing
