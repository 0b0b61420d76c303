// Update checks wait on the network without holding a thread of the blocking pool: package downloads,
// whose file work runs there, go on while checks wait on a slow update server.
#include "jobs/jobs.h"
#include "shell/commands.h"
#include "shell/runtime.h"
#include "support/jobs_fixture.h"
#include "support/temp_dir.h"
#include "tools.h"
#include "updater/updater.h"
#include "util/encoding.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

namespace json = tolvaren::util::json;
namespace shell = tolvaren::shell;
namespace updater = tolvaren::updater;
using tolvaren::testing::AnswerSlot;
using tolvaren::testing::read_file;
using tolvaren::testing::run_awaitable;

constexpr auto const& kManifestPath = updater::testing::kStandInManifestPath;

class UpdateCheckThreads : public tolvaren::testing::SignedInApp {
protected:
    void SetUp() override
    {
        SignedInApp::SetUp();
        if (HasFatalFailure())
            return;
        // The updater as start-up adds it, asking the stand-in service instead of the built-in host.
        keys = updater::testing::add_stand_in_updater(key_dir.path(), service->port());
    }
    void TearDown() override
    {
        updater::testing::remove_stand_in_updater();
        SignedInApp::TearDown();
    }

    // How many manifest requests the service has received.
    long manifest_requests()
    {
        auto log = service->control("GET", "/control/requests");
        long count = 0;
        for (auto const& request : log.elements)
            if (auto const* path = request.find("path"); path && path->text == kManifestPath)
                ++count;
        return count;
    }

    tolvaren::testing::TempDir key_dir;
    updater::testing::MinisignKeys keys;
};

shell::CommandMessage command_message(std::string command, std::string args, AnswerSlot& slot)
{
    return shell::CommandMessage { std::move(command), std::move(args), slot.resolver(), {} };
}

// As many checks as the blocking pool has threads, all held by the update server before it answers:
// a package download started then still finishes, and afterwards every check is answered.
TEST_F(UpdateCheckThreads, APackageDownloadFinishesWhileFourChecksWaitOnASlowManifest)
{
    constexpr int kChecks = 4;
    shell::ScopedBlockingPool pool(shell::BlockingPoolSize { .kept = kChecks, .max_threads = kChecks });
    auto spec = service->control(
        "POST", "/control/jobs", R"({"ownerKey":"demo-account-key","packageSize":524288,"fileName":"while-checks"})");
    auto id = spec.find("jobId")->text;
    auto bytes = tolvaren::util::base64_decode(spec.find("packageBase64")->text);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(run_awaitable(tolvaren::jobs::refresh_job(app->state, id)));

    settings(R"({"manifestGate":{"open":false}})");
    std::vector<AnswerSlot> checks(kChecks);
    for (auto& check : checks)
        shell::commands::check_update(app->state, command_message("check_update", "{}", check));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (manifest_requests() < kChecks && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(manifest_requests(), kChecks) << "every check waits on the manifest";

    AnswerSlot download;
    shell::commands::download_package(
        app->state, command_message("download_package", R"({"jobId":")" + id + R"("})", download));
    auto saved = download.wait(std::chrono::seconds(60));
    auto checks_answered = 0;
    for (auto& check : checks)
        checks_answered += check.count();
    // Whatever happened, the checks are let go, so that the pool can be joined.
    settings(R"({"manifestGate":null})");
    ASSERT_TRUE(saved) << "the download never answered while the checks waited";
    ASSERT_TRUE(saved->ok) << saved->json;
    EXPECT_EQ(read_file(json::parse(saved->json)->text), std::string(bytes->begin(), bytes->end()));
    EXPECT_EQ(checks_answered, 0) << "the checks were still waiting while the download went through";

    for (auto& check : checks) {
        auto answer = check.wait(std::chrono::seconds(60));
        ASSERT_TRUE(answer) << "a check never answered";
        EXPECT_TRUE(answer->ok) << answer->json;
        EXPECT_EQ(answer->json, "null") << "the service publishes no release";
    }
}

} // namespace
