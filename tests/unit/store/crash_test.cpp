// A writer killed at a random moment loses no event whose commit had returned, and leaves a file
// that opens intact. The writer is a forked child reporting through a pipe before and after each
// event; SIGKILL gives it no chance to close or flush anything.
#include "store_fixture.h"

#include <algorithm>
#include <csignal>
#include <map>
#include <poll.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tolvaren::store;
using namespace tolvaren::store::testing;

constexpr int kJobs = 3;

struct Report {
    char tag; // 'B': about to apply; 'C': apply returned success
    std::int64_t seq;
};

std::string job_of(std::int64_t seq)
{
    return "job-" + std::to_string(seq % kJobs);
}

[[noreturn]] void run_writer(std::filesystem::path const& path, int report_fd)
{
    auto opened = open_job_store(path);
    if (!opened)
        _exit(2);
    auto& store = **opened;
    for (std::int64_t seq = 1;; ++seq) {
        Report begin { 'B', seq };
        if (write(report_fd, &begin, sizeof begin) != sizeof begin)
            _exit(3);
        auto payload = json(R"({"jobId":")" + job_of(seq) + R"(","itemId":"item-)" + std::to_string(seq % 40)
            + R"(","status":"SUCCESS","completedCount":)" + std::to_string(seq) + "}");
        if (!apply_job_event(store, kScopeA, "JOB_PROGRESS", seq, payload))
            _exit(4);
        Report committed { 'C', seq };
        if (write(report_fd, &committed, sizeof committed) != sizeof committed)
            _exit(3);
    }
}

TEST(CrashSafety, AKilledWriterLosesNoCommittedEvent)
{
    auto const seed = std::random_device {}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        tolvaren::testing::TempDir dir;
        auto const path = dir / "client.sqlite3";
        ASSERT_TRUE(open_job_store(path)); // schema made here; no connection crosses the fork

        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t const child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            run_writer(path, fds[1]);
        }
        close(fds[1]);

        std::vector<Report> reports;
        auto read_reports = [&](int timeout_ms) {
            pollfd ready { fds[0], POLLIN, 0 };
            if (poll(&ready, 1, timeout_ms) <= 0)
                return false;
            Report report;
            auto const got = read(fds[0], &report, sizeof report);
            if (got != sizeof report)
                return false;
            reports.push_back(report);
            return true;
        };
        // Let a few commits happen, then kill at a random moment of the following stretch.
        while (std::count_if(reports.begin(), reports.end(), [](Report r) { return r.tag == 'C'; }) < 3)
            ASSERT_TRUE(read_reports(10'000)) << "the writer stalled or died";
        auto const kill_at = std::chrono::steady_clock::now()
            + std::chrono::microseconds(std::uniform_int_distribution<int>(0, 150'000)(random));
        while (std::chrono::steady_clock::now() < kill_at)
            read_reports(1);
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;
        while (read_reports(0)) { } // whatever the writer reported before it died
        close(fds[0]);

        // Per job: the last event whose apply returned, and the one in flight when the kill came.
        std::map<std::string, std::int64_t> committed;
        std::int64_t in_flight = 0; // 0: none
        for (auto const& report : reports) {
            if (report.tag == 'B')
                in_flight = report.seq;
            else {
                committed[job_of(report.seq)] = report.seq;
                in_flight = 0;
            }
        }

        auto reopened = open_job_store(path);
        ASSERT_TRUE(reopened) << reopened.error().text;
        RawDb raw(path);
        EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
        for (int job = 0; job < kJobs; ++job) {
            auto const job_id = "job-" + std::to_string(job);
            SCOPED_TRACE(job_id);
            auto const stored
                = raw.rows("SELECT last_acked_seq,completed_count FROM jobs WHERE job_id='" + job_id + "'");
            std::int64_t const expected = committed.count(job_id) ? committed[job_id] : 0;
            std::int64_t const acked = stored.empty() ? 0 : std::stoll(*stored[0][0]);
            // The event in flight may or may not have reached its commit; either way it is whole.
            bool const in_flight_committed = in_flight != 0 && job_of(in_flight) == job_id && acked == in_flight;
            if (!in_flight_committed) {
                EXPECT_EQ(acked, expected);
            }
            if (!stored.empty()) {
                EXPECT_EQ(*stored[0][1], *stored[0][0]); // counts and seq were committed together
            }
        }
        EXPECT_GT(committed.size(), 0u);
    }
}

} // namespace
