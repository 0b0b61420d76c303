// What start-up adds before the shell is built: the notification service, the updater with its key
// and the delta-update extension with its settings, and what the update commands then work with.
#include "platform/notifications.h"
#include "platform/update_folders.h"
#include "shell/config.h"
#include "shell/plugins.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "tolvaren/build_settings.h"
#include "updater/updater.h"
#include "util/json.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace tolvaren {
namespace {

using namespace std::chrono_literals;

constexpr char kKeyText[] = " dW50cnVzdGVkIGNvbW1lbnQ6IHRlc3Qga2V5\n"; // white space at both ends is kept

TEST(StartUpPlugins, TheUpdaterGetsTheWholeKeyAndTheExtensionComesOnlyWithIt)
{
    struct Row {
        char const* what;
        std::string key_text;
        bool configured;
    };
    // In this order: each start-up replaces what the one before it added.
    Row const rows[] = {
        { "a configured key", kKeyText, true },
        { "an empty key", "", false },
        { "a key of white space only", " \t\n\u3000", false },
        { "the built-in key", std::string(build::UPDATER_PUBKEY),
            !util::trim_white_space(build::UPDATER_PUBKEY).empty() },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(shell::add_plugins(row.key_text));
        auto updater = updater::built_in_updater();
        EXPECT_EQ(updater.pubkey, row.configured ? row.key_text : "");
        ASSERT_EQ(updater.extension.has_value(), row.configured);
        if (row.configured) {
            EXPECT_EQ(updater.extension->pubkey, row.key_text);
        } else {
            // Without a key neither command gets further than its first step, and no event is sent.
            int events = 0;
            auto checked = updater::check_update(updater);
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().text, updater::kNotConfiguredText);
            auto installed = updater::install_update(updater, "0.2.0", [&events](std::string) { ++events; });
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().text, updater::kNotConfiguredText);
            EXPECT_EQ(events, 0);
        }
    }
    shell::release_notification_facility();
}

TEST(StartUpPlugins, TheTransfersUseTheSettingsStartUpWrites)
{
    // The record itself: the built-in constants.
    shell::DeltaUpdateSettings const built_in {};
    EXPECT_FALSE(built_in.artifact_store_location);
    EXPECT_FALSE(built_in.transaction_store_location);
    EXPECT_EQ(built_in.connect_timeout, 30s);
    EXPECT_EQ(built_in.request_deadline, 1800s);
    EXPECT_EQ(built_in.download_size_limit, 2'147'483'648ull);
    EXPECT_EQ(built_in.redirect_limit, 5u);
    EXPECT_EQ(built_in.installer_size_limit, 2'147'483'648ull);
    EXPECT_EQ(built_in.archive_size_limit, 8'589'934'592ull);

    tolvaren::testing::TempDir dir;
    shell::DeltaUpdateSettings other;
    other.artifact_store_location = (dir / "artifacts").string();
    other.transaction_store_location = (dir / "transactions").string();
    other.connect_timeout = 7s;
    other.request_deadline = 11s;
    other.download_size_limit = 1234;
    other.redirect_limit = 2;
    other.installer_size_limit = 5678;
    other.archive_size_limit = 9012;

    struct Row {
        char const* what;
        shell::DeltaUpdateSettings const* added; // nullptr: as start-up adds it
        shell::DeltaUpdateSettings const* expected;
    };
    Row const rows[] = {
        { "the extension as start-up adds it", nullptr, &built_in },
        { "an extension added with other settings", &other, &other },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(shell::add_plugins(kKeyText));
        if (row.added)
            updater::add_delta_update_extension(*row.added);
        auto updater = updater::built_in_updater();
        ASSERT_TRUE(updater.extension);
        auto const& config = *updater.extension;
        auto const& expected = *row.expected;
        EXPECT_EQ(config.transfer.connect_timeout, expected.connect_timeout);
        EXPECT_EQ(config.transfer.request_deadline, expected.request_deadline);
        EXPECT_EQ(config.transfer.size_limit, expected.download_size_limit);
        EXPECT_EQ(config.transfer.redirect_limit, expected.redirect_limit);
        EXPECT_EQ(config.installer_size_limit, expected.installer_size_limit);
        EXPECT_EQ(config.archive_size_limit, expected.archive_size_limit);
        // Without store locations both stores are the extension's default folder in the user's cache.
        auto cache = platform::update_cache_dir();
        ASSERT_TRUE(cache);
        EXPECT_EQ(updater::details::artifact_folder(config).string(),
            expected.artifact_store_location.value_or(cache->string()));
        EXPECT_EQ(updater::details::work_folder(config).string(),
            expected.transaction_store_location.value_or(cache->string()));
        // The rest comes from the built-in context and identity.
        EXPECT_EQ(config.endpoints, shell::generate_context().updater.endpoints);
        ASSERT_EQ(config.endpoints.size(), 1u);
        EXPECT_EQ(config.endpoints[0],
            "https://" + std::string(build::UPDATE_HOST) + "/downloads/tolvaren-client/latest.json");
        EXPECT_EQ(config.installed_version, "0.1.4");
        EXPECT_EQ(config.identifier, "com.tolvaren.client");
    }
    shell::release_notification_facility();
}

// The stand-in notification daemon on a private session bus, which records what it was asked to show.
TEST(StartUpPlugins, NotificationsAreShownFromSetUpToRelease)
{
    tolvaren::testing::TempDir dir;
    auto log_path = dir / "notifications.jsonl";
    auto daemon = tolvaren::testing::HelperProcess::start(
        { TOLVAREN_SOURCE_DIR "/tests/service/notify_daemon.py", log_path.string() });
    ASSERT_TRUE(daemon);
    setenv("DBUS_SESSION_BUS_ADDRESS", daemon->announcement().find("address")->text.c_str(), 1);
    auto shown = [&log_path] {
        std::vector<util::json::Value> entries;
        std::ifstream log(log_path);
        for (std::string line; std::getline(log, line);)
            if (auto entry = util::json::parse(line))
                entries.push_back(std::move(*entry));
        return entries;
    };

    struct Row {
        char const* what;
        void (*step)();
        bool shows;
    };
    Row const rows[] = {
        { "before the facility is set up", [] { shell::release_notification_facility(); }, false },
        { "once it is set up", [] { ASSERT_TRUE(shell::add_notification_facility()); }, true },
        { "set up a second time", [] { ASSERT_TRUE(shell::add_notification_facility()); }, true },
        { "after it was released", [] { shell::release_notification_facility(); }, false },
        { "set up again", [] { ASSERT_TRUE(shell::add_notification_facility()); }, true },
    };
    std::size_t expected_count = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        row.step();
        std::string body = std::string("step ") + row.what;
        auto result = platform::show_notification("解析任务已完成", body);
        EXPECT_EQ(result.has_value(), row.shows);
        if (row.shows)
            ++expected_count;
        auto log = shown();
        ASSERT_EQ(log.size(), expected_count);
        if (row.shows) {
            EXPECT_EQ(log.back().find("summary")->text, "解析任务已完成");
            EXPECT_EQ(log.back().find("body")->text, body);
            EXPECT_EQ(log.back().find("appName")->text, "Tolvaren Client");
        }
    }
    shell::release_notification_facility();
}

// At the window's close the release must not wait for a notification that a daemon is slow to
// answer (the process would outlive its window by the bus's timeout); the release then happens as
// that show ends, and nothing is shown after it.
TEST(StartUpPlugins, TheReleaseDoesNotWaitForANotificationBeingShown)
{
    auto daemon = tolvaren::testing::HelperProcess::start({ TOLVAREN_SOURCE_DIR "/tests/service/notify_daemon.py" });
    ASSERT_TRUE(daemon);
    setenv("DBUS_SESSION_BUS_ADDRESS", daemon->announcement().find("address")->text.c_str(), 1);
    int control = std::stoi(daemon->announcement().find("port")->text);
    ASSERT_TRUE(shell::add_notification_facility());
    ASSERT_EQ(tolvaren::testing::plain_http(control, "POST", "/hold", "8").status, 200);

    auto held_show
        = std::async(std::launch::async, [] { return platform::show_notification("解析任务已完成", "held"); });
    auto const held_since = std::chrono::steady_clock::now();
    while (tolvaren::testing::plain_http(control, "GET", "/held").body.find("\"held\": 1") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now() - held_since, 20s) << "the daemon never received the notification";
        std::this_thread::sleep_for(20ms);
    }

    auto release = std::async(std::launch::async, [] { shell::release_notification_facility(); });
    EXPECT_EQ(release.wait_for(4s), std::future_status::ready) << "the release waited for the daemon's answer";
    EXPECT_FALSE(platform::show_notification("解析任务已完成", "after the release")) << "shown after the release";

    ASSERT_EQ(tolvaren::testing::plain_http(control, "POST", "/hold", "0").status, 200);
    EXPECT_EQ(held_show.wait_for(20s), std::future_status::ready);
    release.wait();
    // The held show has carried the release out: a new set-up shows again.
    ASSERT_TRUE(shell::add_notification_facility());
    EXPECT_TRUE(platform::show_notification("解析任务已完成", "set up again"));
    shell::release_notification_facility();
}

} // namespace
} // namespace tolvaren
