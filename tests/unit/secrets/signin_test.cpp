// A sign-in as it goes out: the Key passes through the login command's argument, its trimmed copy,
// the login body and headers, every buffer the transport writes the request through, and the
// connection that carried it. None of them may be given back still holding the Key: each block
// released through operator delete is searched for it, over real TLS against the stand-in service,
// until the connection has ended.
#include "api/api_client.h"
#include "api/http_client.h"
#include "api/login.h"
#include "api/remembered_key.h"
#include "shell/app_state.h"
#include "shell/dispatch.h"
#include "store/job_store.h"
#include "support/secret_service.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "unit/secrets/freed_memory.h"
#include "util/json.h"
#include "util/wipe.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace tolvaren {
namespace {

using namespace std::chrono_literals;
using testing::FreedMemoryWatch;
using testing::StandInService;

// Long enough to live in blocks of its own wherever it is copied.
constexpr char kKey[] = "sk-freed-memory-check-5d1e9a7c4b20";

class SignInRelease : public ::testing::Test {
public:
    static StandInService& service() { return *s_service; }

protected:
    static void SetUpTestSuite()
    {
        // The bus first: nothing may open the session bus before the private one is set up.
        testing::use_private_secret_service();
        s_service = StandInService::start().release();
    }
    static void TearDownTestSuite()
    {
        delete s_service;
        s_service = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_service);
        s_service->reset();
        ASSERT_TRUE(api::delete_saved_key());
    }

    static inline StandInService* s_service = nullptr;
};

// A client of the stand-in service that trusts its test CA.
std::shared_ptr<api::ApiClient> api_client(std::string client_instance_id)
{
    auto http = api::build_http_client({ "Tolvaren-Client/0.1.4", 20s, SignInRelease::service().ca_pem() });
    EXPECT_TRUE(http);
    if (!http)
        return nullptr;
    auto client = std::make_shared<api::ApiClient>();
    client->base_url = SignInRelease::service().base_url();
    client->http = std::move(*http);
    client->client_instance_id = std::move(client_instance_id);
    return client;
}

// The page's login command through the shell's door, then a sign-out that stops the realtime task it
// started. Its connection stays with the process-wide runtime, beyond the watch.
bool login_command(std::string args)
{
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "data");
    auto store = store::open_job_store(dir / "data" / "client.sqlite3");
    EXPECT_TRUE(store);
    if (!store)
        return false;
    auto state = std::make_shared<shell::AppState>();
    state->app_handle.emit = [](std::string_view, std::string) {};
    state->store = *store;
    state->api = api_client(state->store->client_instance_id);
    if (!state->api)
        return false;

    auto call = [&state](std::string command, std::string arguments) {
        std::promise<std::pair<bool, std::string>> promise;
        auto future = promise.get_future();
        shell::invoke_handler(state,
            shell::CommandMessage { std::move(command), std::move(arguments),
                [&promise](bool ok, std::string json) {
                    promise.set_value({ ok, std::move(json) });
                },
                {} });
        if (future.wait_for(30s) != std::future_status::ready)
            return std::pair<bool, std::string>(false, "no answer");
        return future.get();
    };
    auto signed_in = call("login", std::move(args));
    EXPECT_TRUE(signed_in.first) << signed_in.second;
    auto signed_out = call("logout", "{}");
    EXPECT_TRUE(signed_out.first) << signed_out.second;
    // The stopped realtime task lets go of the state by itself.
    for (int i = 0; i < 200 && state.use_count() > 1; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(state.use_count(), 1);
    return signed_in.first;
}

// login_request on an execution context of its own, whose end closes the idle connection that
// carried the request: the release of every buffer the connection held happens inside the watch.
bool login_request_to_connection_end(util::SecretBuffer const& key, std::string_view expected_error)
{
    auto client = api_client("tolv-client-5b1f4c62-8f0e-4d1a-9c3e-2a7b6d8e9f01");
    if (!client)
        return false;
    bool as_expected = false;
    {
        boost::asio::io_context context;
        auto future = boost::asio::co_spawn(context, api::login_request(key.view(), *client), boost::asio::use_future);
        context.run();
        auto session = future.get();
        if (expected_error.empty())
            as_expected = session.has_value();
        else
            as_expected = !session && session.error().text == expected_error;
        EXPECT_TRUE(as_expected) << (session ? std::string("signed in") : session.error().text);
    }
    client.reset();
    return as_expected;
}

TEST_F(SignInRelease, NoReleasedBlockHoldsTheKey)
{
    // Made before the watch starts: the test's own copies must not count.
    std::string const key(kKey);
    auto const key_buffer = util::SecretBuffer::copy_of(key);
    util::json::Writer arguments;
    arguments.begin_object().key("apiKey").string("  " + key + "\n").key("rememberKey").boolean(false).end_object();
    std::string const login_args = arguments.take();
    std::vector<std::string> const patterns { key };

    struct Row {
        char const* what;
        char const* settings; // the service's login settings for this row
        std::function<bool()> sign_in;
    };
    Row const rows[] = {
        { "the login command, its argument and its trimmed copy", "{}",
            [&] {
                std::string args = login_args; // moved into the command, which must wipe it
                return login_command(std::move(args));
            } },
        { "the login request, to the end of its connection", "{}",
            [&] { return login_request_to_connection_end(key_buffer, ""); } },
        { "a login the service refuses, to the end of its connection",
            R"({"loginError":{"status":401,"code":"AUTH_INVALID_KEY","message":"no"}})",
            [&] { return login_request_to_connection_end(key_buffer, "Key 无效或签名校验失败"); } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        s_service->reset();
        s_service->control("POST", "/control/settings", row.settings);
        bool signed_in = false;
        int blocks = 0;
        int hits = 0;
        {
            FreedMemoryWatch watch(patterns);
            signed_in = row.sign_in();
            blocks = watch.blocks();
            hits = watch.hits();
        }
        ASSERT_TRUE(signed_in);
        // The Key did go out, in the header and the body alike.
        auto logged = s_service->requests();
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(testing::logged_header(logged.front(), "X-Qab-Key"), key);
        EXPECT_NE(logged.front().find("body")->text.find(key), std::string::npos);
        EXPECT_GT(blocks, 0);
        EXPECT_EQ(hits, 0);
    }
}

} // namespace
} // namespace tolvaren
