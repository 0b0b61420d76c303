#include "support/jobs_fixture.h"

#include "api/http_client.h"
#include "shell/setup.h"
#include "util/encoding.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace tolvaren::testing {

namespace {

// Replaces the stored session under the state's write lock; sign_out passes nullptr here to clear
// it.
boost::asio::awaitable<void> store_session(shell::AppState& state, api::SharedSession session)
{
    auto guard = co_await state.session.lock_write();
    guard.value() = std::move(session);
}

} // namespace

std::optional<SignedInParts> start_signed_in(
    std::string const& owner_key, std::string const& owner_scope, std::chrono::seconds request_timeout)
{
    SignedInParts parts;
    parts.service = StandInService::start();
    if (!parts.service)
        return std::nullopt;
    parts.app = make_test_app();
    if (!parts.app->state)
        return std::nullopt;
    auto& app = *parts.app;
    // The Downloads folder follows HOME when no user-dirs file names one.
    setenv("HOME", app.home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (app.home / "config").c_str(), 1);

    auto http = api::build_http_client({ shell::user_agent(), request_timeout, parts.service->ca_pem() });
    if (!http) {
        ADD_FAILURE() << "no HTTP client";
        return std::nullopt;
    }
    auto client = std::make_shared<api::ApiClient>();
    client->base_url = parts.service->base_url();
    client->http = std::move(*http);
    // The same instance id goes into the registration below as "hwid", so the client and the
    // service's session carry one value.
    client->client_instance_id = app.state->store->client_instance_id;
    app.state->api = client;

    auto record = std::make_shared<api::Session>();
    record->session_id = "session-" + owner_scope;
    record->masked_key = "test****-key";
    record->owner_scope = owner_scope;
    // A fixed key: byte i is i*7+1 cut to 8 bits, e.g. bytes 0..3 are 1, 8, 15, 22, and byte 37 is
    // 260, which wraps to 4.
    for (std::size_t i = 0; i < record->signing_key.size(); ++i)
        record->signing_key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // Milliseconds since the epoch, two hours ahead, far beyond the default 20 s request timeout.
    record->expires_at = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(2))
                             .count();
    // The body repeats the local record's id, hex-encoded signing key and expiry, so the service's
    // copy and the record agree.
    util::json::Writer body;
    body.begin_object()
        .key("sessionId")
        .string(record->session_id)
        .key("signingKeyHex")
        .string(util::hex_encode(std::span<std::uint8_t const>(record->signing_key)))
        .key("expiresAtMs")
        .integer(record->expires_at)
        .key("ownerKey")
        .string(owner_key)
        .key("hwid")
        .string(client->client_instance_id)
        .end_object();
    // The reply of this control call is not used.
    parts.service->control("POST", "/control/sessions", body.text());
    parts.session = record;
    run_awaitable(store_session(*app.state, parts.session));
    return parts;
}

void SignedInApp::SetUp()
{
    // Uses the default 20 s request timeout.
    auto parts = start_signed_in(kOwnerKey, kOwnerScope);
    ASSERT_TRUE(parts);
    service = std::move(parts->service);
    app = std::move(parts->app);
    session = std::move(parts->session);
}

void SignedInApp::TearDown()
{
    // The app is released before the service it was pointed at.
    app.reset();
    service.reset();
}

std::string SignedInApp::add_service_job(std::string spec_json)
{
    auto spec = util::json::parse(spec_json);
    EXPECT_TRUE(spec && spec->is_object());
    // The owner key is appended, so the job belongs to the fixture's account.
    spec->members.push_back({ "ownerKey", util::json::Value::from_string(kOwnerKey) });
    auto reply = service->control("POST", "/control/jobs", util::json::write(*spec));
    auto const* job_id = reply.find("jobId");
    // An empty string when the reply has no jobId.
    return job_id ? job_id->text : std::string();
}

void SignedInApp::settings(std::string settings_json) { service->control("POST", "/control/settings", settings_json); }

void SignedInApp::sign_out() { run_awaitable(store_session(*app->state, nullptr)); }

// Downloads sits under the home that start_signed_in put in HOME.
std::filesystem::path SignedInApp::package_folder() const { return app->home / "Downloads" / "Tolvaren"; }

std::vector<std::string> SignedInApp::package_folder_entries() const
{
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code overload, a missing folder gives an empty list instead of throwing.
    for (auto const& entry : std::filesystem::directory_iterator(package_folder(), error))
        names.push_back(entry.path().filename().string());
    // Sorted so that comparisons do not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace tolvaren::testing
