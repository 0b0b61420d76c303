// Connections cut at random points of a login, a ticket request, a WebSocket exchange and a download.
// Each test first measures how many bytes the service writes for its exchange, then cuts it a bounded
// number of times at seeded random byte counts. Whatever the cut point: the client answers with one
// of the failures the exchange can have, keeps no half-made state, applies no event twice and, for
// the realtime channel, comes back to ONLINE by itself.
#include "unit/faults/cut_fixture.h"

#include "jobs/jobs.h"
#include "shell/snapshot.h"
#include "util/encoding.h"

#include <algorithm>
#include <map>
#include <set>

namespace tolvaren::testing {
namespace {

using namespace std::chrono_literals;
using util::json::Value;

constexpr char kLoginPath[] = "/api/auth/login";
constexpr char kTicketPath[] = "/api/connection-tickets/client";
constexpr char kSocketPath[] = "/ws/collection";
constexpr int kItemsPerJob = 3;
constexpr std::int64_t kEventsPerJob = kItemsPerJob + 3; // accepted, one per item, package, terminal

std::string trace(char const* what, int round, std::int64_t after_bytes)
{
    return std::string(what) + " round " + std::to_string(round) + ", cut after " + std::to_string(after_bytes)
        + " bytes";
}

std::int64_t written_of_last(std::vector<Exchange> const& exchanges)
{
    return exchanges.empty() ? 0 : exchanges.back().written;
}

std::string unquote(std::string const& json_text)
{
    return util::json::parse(json_text)->text;
}

// Every name in a folder, hidden ones included.
std::set<std::string> files_under(std::filesystem::path const& folder)
{
    std::set<std::string> names;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

// The channel is back: the cut exchange has happened, a later connection is open and uncut, and the
// client says ONLINE. The phase was RECONNECTING before that connection was opened, so this ONLINE
// is the later connection's.
bool recovered_after(CutConnections& test, std::size_t cut_index)
{
    auto all = test.exchanges();
    if (all.size() <= cut_index || !all[cut_index].cut)
        return false;
    bool later_open = false;
    for (auto i = cut_index + 1; i < all.size(); ++i)
        later_open |= all[i].path == kSocketPath && all[i].open && !all[i].cut;
    return later_open && test.phase() == "ONLINE";
}

using CutLogin = CutConnections;

TEST_F(CutLogin, ACutLoginFailsCleanlyAndTheNextOneSignsIn)
{
    auto clean = login("faults-login-key");
    ASSERT_TRUE(clean) << clean.error().text;
    auto full = written_of_last(exchanges_of(kLoginPath));
    ASSERT_GT(full, 100);

    std::set<std::string> const allowed { "无法连接服务，请检查网络", "服务响应格式无效" };
    std::map<std::string, int> outcomes;
    for (int round = 0; round < 10; ++round) {
        auto after = pick(full);
        SCOPED_TRACE(trace("login", round, after));
        arm_cut(kLoginPath, after);
        auto cut = login("faults-login-key");
        ASSERT_FALSE(cut) << "a cut login signed in";
        EXPECT_TRUE(allowed.contains(cut.error().text)) << cut.error().text;
        ++outcomes[cut.error().text];
        EXPECT_TRUE(exchanges_of(kLoginPath).back().cut);
        EXPECT_FALSE(stored_session());
        EXPECT_FALSE(shell::client_snapshot(state()).status.authenticated);

        auto again = login("faults-login-key");
        ASSERT_TRUE(again) << "the login after a cut: " << again.error().text;
        EXPECT_EQ((*again)->owner_scope, (*clean)->owner_scope);
    }
    report(outcomes);
    activate(*clean);
    EXPECT_TRUE(wait_until([&] { return phase() == "ONLINE"; })) << phase();
}

using CutReconnect = CutConnections;

TEST_F(CutReconnect, ACutTicketRequestOrWebSocketOpeningIsFollowedByOnline)
{
    auto session = login("faults-reconnect-key");
    ASSERT_TRUE(session) << session.error().text;
    activate(*session);
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; })) << phase();
    ASSERT_TRUE(wait_until([&] { return !received_frames("PING").empty(); }));
    auto const ticket_bytes = written_of_last(exchanges_of(kTicketPath));
    // The opening of a connection: the handshake answer, AUTH_OK, HELLO_ACK, SERVICE_STATUS and the
    // answer of the first PING.
    auto const opening_bytes = written_of_last(exchanges_of(kSocketPath));
    ASSERT_GT(ticket_bytes, 100);
    ASSERT_GT(opening_bytes, 300);

    std::map<std::string, int> outcomes;
    for (int round = 0; round < 12; ++round) {
        bool ticket = pick(2) == 0;
        ++outcomes[ticket ? "ticket" : "opening"];
        auto path = ticket ? kTicketPath : kSocketPath;
        auto after = pick(ticket ? ticket_bytes : opening_bytes);
        SCOPED_TRACE(trace(ticket ? "ticket" : "opening", round, after));
        auto cut_index = exchanges().size();
        arm_cut(path, after);
        // The current connection goes away; the next attempt requests a ticket and connects again.
        settings(R"({"realtimeActions":[{"do":"drop"}]})");
        ASSERT_TRUE(wait_until([&] {
            auto all = exchanges();
            for (auto i = cut_index; i < all.size(); ++i)
                if (all[i].path == path && all[i].cut) {
                    cut_index = i;
                    return true;
                }
            return false;
        })) << "the armed cut never happened";
        EXPECT_TRUE(wait_until([&] { return recovered_after(*this, cut_index); })) << "not back ONLINE: " << phase();
    }
    report(outcomes);
    // A cut is no reason to sign out: the session is the one signed in with.
    EXPECT_EQ(stored_session(), *session);
    EXPECT_TRUE(shell::client_snapshot(state()).status.authenticated);
}

using CutWebSocket = CutConnections;

// Item IDs of a submission; every round has its own.
std::vector<std::string> items_of_round(int round)
{
    std::vector<std::string> ids;
    for (int i = 0; i < kItemsPerJob; ++i)
        ids.push_back(std::to_string(70000000 + round * 10 + i));
    return ids;
}

std::vector<std::string> item_ids_of(store::JobRecord const& job)
{
    std::vector<std::string> ids;
    for (auto const& item : job.items)
        ids.push_back(item.item_id);
    return ids;
}

// A job as a line that shows what an event applied twice would change.
std::string describe(store::JobRecord const& job)
{
    auto line = job.job_id + " " + job.status + " total " + std::to_string(job.total_count) + " completed "
        + std::to_string(job.completed_count) + " success " + std::to_string(job.success_count) + " failed "
        + std::to_string(job.failed_count) + " package " + job.package_id.value_or("-") + " items";
    for (auto const& item : job.items)
        line += " " + item.item_id + ":" + item.status;
    return line;
}

std::vector<std::string> describe(std::vector<store::JobRecord> const& jobs)
{
    std::vector<std::string> lines;
    for (auto const& job : jobs)
        lines.push_back(describe(job));
    return lines;
}

std::vector<std::string> submitted_items(Value const& frame)
{
    std::vector<std::string> ids;
    if (auto const* list = frame.find("payload")->find("itemIds"))
        for (auto const& id : list->elements)
            ids.push_back(id.text);
    return ids;
}

TEST_F(CutWebSocket, JobsSurviveCutsAtAnyPointOfTheirEventsAndNoEventIsAppliedTwice)
{
    auto session = login("faults-socket-key");
    ASSERT_TRUE(session) << session.error().text;
    activate(*session);
    ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; })) << phase();

    // What the service writes for one job: JOB_SUBMIT_OK and its events.
    auto before = written_of_last(exchanges_of(kSocketPath));
    auto first = submit(items_of_round(0)).get();
    ASSERT_TRUE(first && *first) << "the uncut submission";
    ASSERT_TRUE(wait_until([&] { return cursors()[(*first)->job_id] == kEventsPerJob; }));
    ASSERT_TRUE(wait_until([&] { return written_of_last(exchanges_of(kSocketPath)) > before; }));
    auto const job_bytes = written_of_last(exchanges_of(kSocketPath)) - before;
    ASSERT_GT(job_bytes, 1000);

    std::map<std::string, int> outcomes;
    for (int round = 1; round <= 12; ++round) {
        // Within the job's own bytes, so that the cut always lands inside this round.
        auto after = pick(job_bytes * 9 / 10);
        SCOPED_TRACE(trace("job", round, after));
        ASSERT_TRUE(wait_until([&] { return phase() == "ONLINE"; })) << phase();
        auto const all = exchanges();
        auto cut_index = all.size();
        for (auto i = all.size(); i-- > 0;)
            if (all[i].path == kSocketPath && all[i].open) {
                cut_index = i;
                break;
            }
        ASSERT_LT(cut_index, all.size()) << "no open connection";
        arm_cut(kSocketPath, after, true);
        auto answer_future = submit(items_of_round(round));
        ASSERT_EQ(answer_future.wait_for(20s), std::future_status::ready) << "the submission was never answered";
        auto answer = answer_future.get();
        // Answered with the job or, when the cut came first, by the closed reply channel, the broken
        // off channel or the channel not being ready.
        std::set<std::string> const refusals { "实时通道已中断", "实时通道尚未就绪" };
        if (answer && !*answer) {
            EXPECT_TRUE(refusals.contains(answer->error().text)) << answer->error().text;
        }
        ++outcomes[!answer ? "reply channel closed" : *answer ? "answered with the job" : answer->error().text];
        EXPECT_TRUE(wait_until([&] { return recovered_after(*this, cut_index); })) << "not back ONLINE: " << phase();

        // When the service took the submission, the job arrives whole, however its events were cut.
        bool taken = false;
        for (auto const& frame : received_frames("JOB_SUBMIT"))
            taken |= submitted_items(frame) == items_of_round(round);
        if (answer && *answer) {
            EXPECT_TRUE(taken);
        }
        ++outcomes[taken ? "taken by the service" : "never reached the service"];
        if (taken) {
            EXPECT_TRUE(wait_until([&] {
                for (auto const& job : local_jobs())
                    if (item_ids_of(job) == items_of_round(round))
                        return cursors()[job.job_id] == kEventsPerJob && job.status == "COMPLETED";
                return false;
            })) << "the job of this round is not complete in the store";
        }
    }

    report(outcomes);
    // Every job the service accepted is stored once, complete, each event applied once.
    auto jobs = local_jobs();
    EXPECT_EQ(jobs.size(), received_frames("JOB_SUBMIT").size());
    auto acked = cursors();
    for (auto const& job : jobs) {
        SCOPED_TRACE(job.job_id);
        EXPECT_EQ(acked[job.job_id], kEventsPerJob);
        EXPECT_EQ(job.status, "COMPLETED");
        EXPECT_EQ(job.total_count, kItemsPerJob);
        EXPECT_EQ(job.completed_count, kItemsPerJob);
        EXPECT_EQ(job.success_count, kItemsPerJob);
        EXPECT_EQ(job.failed_count, 0);
        ASSERT_EQ(job.items.size(), std::size_t(kItemsPerJob));
        for (auto const& item : job.items)
            EXPECT_EQ(item.status, "SUCCEEDED_DEVICE") << item.item_id;
        EXPECT_EQ(job.package_id, "pkg-" + job.job_id);
    }

    // Old events again, as a service that lost the acknowledgements would send them: each would undo
    // the job's progress if it were applied a second time.
    std::string frames = "[";
    for (auto const& job : jobs) {
        auto const& id = job.job_id;
        frames += R"({"do":"send","frame":{"protocol":1,"type":"JOB_ACCEPTED","messageId":"old-1-)" + id
            + R"(","seq":1,"sentAt":"s","payload":{"jobId":")" + id
            + R"(","status":"RUNNING","completedCount":0,"successCount":0}}},)";
        frames += R"({"do":"send","frame":{"protocol":1,"type":"JOB_PROGRESS","messageId":"old-2-)" + id
            + R"(","seq":2,"sentAt":"s","payload":{"jobId":")" + id + R"(","itemId":")" + job.items[0].item_id
            + R"(","status":"FAILED","completedCount":1,"failedCount":1}}},)";
        frames += R"({"do":"send","frame":{"protocol":1,"type":"JOB_TERMINAL","messageId":"old-6-)" + id
            + R"(","seq":6,"sentAt":"s","payload":{"jobId":")" + id + R"(","status":"FAILED"}}},)";
    }
    // A PING last: its PONG shows that every frame before it has been handled.
    frames += R"({"do":"send","frame":{"protocol":1,"type":"PING","messageId":"replayed","sentAt":"s","payload":{}}}])";
    settings(R"({"realtimeActions":)" + frames + "}");
    ASSERT_TRUE(wait_until([&] {
        for (auto const& pong : received_frames("PONG"))
            if (auto const* correlation = pong.find("correlationId"); correlation && correlation->text == "replayed")
                return true;
        return false;
    })) << "the replayed events were not handled";
    EXPECT_EQ(describe(local_jobs()), describe(jobs));
    EXPECT_EQ(local_jobs(), jobs) << "another column changed";
    EXPECT_EQ(cursors(), acked);
    EXPECT_EQ(phase(), "ONLINE");
}

using CutDownload = CutConnections;

TEST_F(CutDownload, ACutDownloadLeavesNoFileAndTheNextOneSavesTheVerifiedPackage)
{
    auto session = login("faults-download-key");
    ASSERT_TRUE(session) << session.error().text;
    activate(*session);
    auto spec = service().control(
        "POST", "/control/jobs", R"({"ownerKey":"faults-download-key","packageSize":262144,"fileName":"cut.tolv"})");
    auto const job_id = spec.find("jobId")->text;
    auto const package = util::base64_decode(spec.find("packageBase64")->text);
    ASSERT_TRUE(package);
    auto const token_path = "/api/collection-jobs/" + job_id + "/package-token";
    auto const package_path = "/api/packages/" + spec.find("detail")->find("packageInfo")->find("packageId")->text;
    auto const folder = home() / "Downloads" / "Tolvaren";

    auto download = [&] { return run_on_runtime(jobs::download_package(state_handle(), job_id)); };
    auto downloaded_path = [&] {
        auto job = store::load_job(*state().store, owner_scope(), job_id);
        EXPECT_TRUE(job && *job);
        return job && *job ? (**job).downloaded_path : std::nullopt;
    };
    ASSERT_TRUE(run_on_runtime(jobs::refresh_job(state_handle(), job_id)));

    auto first = download();
    ASSERT_TRUE(first) << first.error().text;
    auto const first_path = unquote(*first);
    EXPECT_EQ(read_file(first_path), std::string(package->begin(), package->end()));
    auto const token_bytes = written_of_last(exchanges_of(token_path));
    auto const package_bytes = written_of_last(exchanges_of(package_path));
    ASSERT_GT(token_bytes, 100);
    ASSERT_GT(package_bytes, 262144);
    auto const saved_before = files_under(folder);
    ASSERT_EQ(saved_before, std::set<std::string> { "cut.tolv" });

    // Cut within the package's head, the request has failed; cut in its body, the download broke off.
    auto const package_head_bytes = package_bytes - std::int64_t(package->size());
    std::set<std::string> const token_failures { "服务请求失败，请稍后重试", "服务响应格式无效" };
    std::map<std::string, int> outcomes;
    for (int round = 0; round < 12; ++round) {
        // The package's head is a few hundred bytes of a quarter megabyte: it gets rounds of its own.
        auto const region = pick(3);
        bool const token = region == 0;
        auto const& path = token ? token_path : package_path;
        auto const after = region == 0 ? pick(token_bytes)
            : region == 1              ? pick(package_head_bytes)
                                       : package_head_bytes + pick(package_bytes - package_head_bytes);
        ++outcomes[token ? "token" : after < package_head_bytes ? "package head" : "package body"];
        SCOPED_TRACE(trace(token ? "package token" : "package", round, after));
        arm_cut(path, after);
        auto outcome = download();
        ASSERT_FALSE(outcome) << "a cut download was saved as " << *outcome;
        if (token) {
            EXPECT_TRUE(token_failures.contains(outcome.error().text)) << outcome.error().text;
        } else {
            EXPECT_EQ(outcome.error().text, after < package_head_bytes ? "加密包下载失败" : "加密包下载中断");
        }
        EXPECT_TRUE(exchanges_of(path).back().cut);
        // No temporary file and no half-saved package, and the job still names the first file.
        EXPECT_EQ(files_under(folder), saved_before);
        EXPECT_EQ(downloaded_path(), first_path);
    }

    report(outcomes);
    auto last = download();
    ASSERT_TRUE(last) << "the download after the cuts: " << last.error().text;
    auto const last_path = unquote(*last);
    EXPECT_EQ(std::filesystem::path(last_path).filename(), "cut-1.tolv");
    EXPECT_EQ(read_file(last_path), std::string(package->begin(), package->end()));
    EXPECT_EQ(files_under(folder), (std::set<std::string> { "cut-1.tolv", "cut.tolv" }));
    EXPECT_EQ(downloaded_path(), last_path);
}

} // namespace
} // namespace tolvaren::testing
