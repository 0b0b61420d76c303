// The HTTP client that setup builds carries every service request: the user agent and the deadline
// it was built with are the ones those requests get.
#include "api/api_client.h"
#include "api/http_client.h"
#include "shell/setup.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "tolvaren/build_settings.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>

namespace api = tolvaren::api;
namespace build = tolvaren::build;
namespace shell = tolvaren::shell;
namespace ts = tolvaren::testing;

namespace {

std::shared_ptr<tolvaren::shell::AppState> set_up(ts::TempDir const& home)
{
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    auto state = shell::setup_app({});
    EXPECT_TRUE(state) << state.error().text;
    return state ? *state : nullptr;
}

TEST(SetupHttpClient, CarriesTheClientsUserAgentTheTwoMinuteDeadlineAndTheBuiltInRoots)
{
    ts::TempDir home;
    auto state = set_up(home);
    ASSERT_TRUE(state && state->api && state->api->http);
    auto const& settings = api::client_settings(*state->api->http);
    EXPECT_EQ(settings.user_agent, "Tolvaren-Client/0.1.4");
    EXPECT_EQ(settings.total_timeout, std::chrono::milliseconds(120'000));
    EXPECT_EQ(settings.root_certificates_pem, build::BUILT_IN_ROOTS_PEM);
}

TEST(SetupHttpClient, ItsRequestsReachTheServiceWithThatUserAgent)
{
    auto service = ts::StandInService::start();
    ASSERT_TRUE(service);
    if (build::BUILT_IN_ROOTS_PEM.find(service->ca_pem()) == std::string_view::npos)
        GTEST_SKIP() << "this build's roots do not hold the test CA";
    ts::TempDir home;
    auto state = set_up(home);
    ASSERT_TRUE(state);
    api::HttpRequest request { "GET", service->base_url() + "api/collection-jobs", {}, std::nullopt };
    auto response = ts::run_awaitable(api::send_http(*state->api->http, std::move(request)));
    ASSERT_TRUE(response) << response.error().text;
    auto log = service->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(ts::logged_header(log[0], "User-Agent"), "Tolvaren-Client/0.1.4");
}

} // namespace
