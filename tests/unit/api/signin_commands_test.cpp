// The sign-in commands end to end: the real commands against the stand-in service over TLS on
// loopback, with the remembered Key in a real Secret Service (gnome-keyring on a private bus).
#include "api/login.h"
#include "api/realtime_handle.h"
#include "api/remembered_key.h"
#include "api/signin.h"
#include "api/signing.h"
#include "platform/secret_store.h"
#include "shell/app_state.h"
#include "shell/commands.h"
#include "shell/dispatch.h"
#include "store/job_store.h"
#include "support/secret_service.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace tolvaren {
namespace {

namespace json = util::json;
using namespace std::chrono_literals;
using testing::PrivateSecretService;
using testing::StandInService;

// What a command's reply delivered: the ok flag and the JSON text, which is a snapshot on success
// and a quoted message on failure. The default value (false, empty) is what call returns when no
// reply came in time.
struct Answer {
    bool ok { false };
    std::string json;
};

// One service is shared by the whole suite, while each test gets its own data folder, job store,
// HTTP client and AppState. Tests drive the shell commands through call and then check the
// service's request log, its live sessions, the secret store and the emitted events.
class SignInFlow : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The bus first: nothing may open the session bus before the private one is set up.
        testing::use_private_secret_service();
        // release hands ownership to the raw static pointer, which TearDownTestSuite deletes. Each
        // test only resets this one service.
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
        ASSERT_TRUE(PrivateSecretService::instance().running());
        // Clears the service's request log and settings, so checks like requests_to count only
        // this test's traffic.
        s_service->reset();
        // No Key may carry over from an earlier test, so every test starts with remembered()
        // returning nullopt.
        ASSERT_TRUE(api::delete_saved_key());

        std::filesystem::create_directories(m_data);
        // The store is opened inside this test's own temporary folder, so no test reads another's
        // database.
        auto store = store::open_job_store(m_data / "client.sqlite3");
        ASSERT_TRUE(store) << store.error().text;
        m_store = *store;
        // Only the service's CA is trusted, so TLS to it verifies. The 20 s total timeout is
        // shorter than the 30 s that call waits for an answer.
        auto http = api::build_http_client(api::HttpClientSettings {
            .user_agent = "Tolvaren-Client/0.1.4",
            .total_timeout = std::chrono::seconds(20),
            .root_certificates_pem = s_service->ca_pem(),
        });
        ASSERT_TRUE(http);
        auto client = std::make_shared<api::ApiClient>();
        client->base_url = s_service->base_url();
        client->http = *http;
        client->client_instance_id = m_store->client_instance_id;

        m_state = std::make_shared<shell::AppState>();
        // Records each event as "name payload". The lock lets emit run on threads other than the
        // test's own.
        m_state->app_handle.emit = [this](std::string_view name, std::string payload) {
            std::lock_guard lock(m_events_mutex);
            m_events.push_back(std::string(name) + " " + payload);
        };
        m_state->api = client;
        m_state->store = m_store;
    }

    void TearDown() override
    {
        auto& keyring = PrivateSecretService::instance();
        // A test may have stopped the keyring and failed before restarting it. The logout below
        // needs it running to delete the Key.
        if (!keyring.running())
            keyring.start_keyring();
        if (m_state) {
            call(shell::commands::logout, "logout");
            // The stopped realtime task ends by itself and lets go of the state; waiting for that keeps
            // it from outliving the test (and the process's static objects).
            for (int i = 0; i < 200 && m_state.use_count() > 1; ++i)
                std::this_thread::sleep_for(50ms);
        }
    }

    Answer call(shell::TaskBody body, std::string command, std::string args = "{}")
    {
        // The command answers through the callback, possibly from another thread. The promise
        // turns that into a value the test can wait for.
        std::promise<Answer> promise;
        auto future = promise.get_future();
        shell::CommandMessage message { std::move(command), std::move(args),
            [&promise](bool ok, std::string json) {
                promise.set_value(Answer { ok, std::move(json) });
            },
            {} };
        // The body may answer before it returns or later. The future handles both cases.
        body(m_state, std::move(message));
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the command did not answer";
            return {};
        }
        return future.get();
    }

    Answer login(std::string_view key, bool remember)
    {
        json::Writer writer;
        // Builds {"apiKey":…,"rememberKey":…}, the argument shape the login command parses.
        writer.begin_object().key("apiKey").string(key).key("rememberKey").boolean(remember).end_object();
        return call(shell::commands::login, "login", writer.take());
    }

    static json::Value parse(std::string const& text)
    {
        auto value = json::parse(text);
        // Text that does not parse yields a default Value instead of an error.
        return value ? *value : json::Value();
    }

    std::vector<json::Value> requests_to(std::string_view path)
    {
        std::vector<json::Value> found;
        for (auto& entry : s_service->requests())
            if (auto const* logged = entry.find("path"); logged && logged->text == path)
                found.push_back(entry);
        return found;
    }

    std::vector<std::string> service_sessions()
    {
        std::vector<std::string> ids;
        // Asks the service's control endpoint which sessions are live. Tests compare these ids to
        // see which logins created sessions and which logouts ended them.
        auto list = s_service->control("GET", "/control/sessions");
        for (auto const& session : list.elements)
            ids.push_back(session.find("sessionId")->text);
        return ids;
    }

    std::optional<std::string> remembered()
    {
        // Reads the secret store directly, bypassing the api layer. Any outcome other than Done,
        // whether nothing is stored or the store is unreadable, maps to nullopt.
        auto read = platform::read_secret();
        if (read.outcome != platform::SecretOutcome::Done)
            return std::nullopt;
        return std::string(read.secret.view());
    }

    // session.current() is a coroutine, so it is run to completion on its own pool.
    api::SharedSession stored_session() { return net_run(m_state->session.current()); }

    template<typename T> static T net_run(boost::asio::awaitable<T> task)
    {
        boost::asio::thread_pool pool(1);
        // Spawns the task on a one-thread pool and blocks on the future. get() rethrows anything
        // the task threw.
        return boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future).get();
    }

    // Changes how the service answers the following requests, until the next reset.
    void settings(std::string_view json_text) { s_service->control("POST", "/control/settings", json_text); }

    std::vector<std::string> events()
    {
        std::lock_guard lock(m_events_mutex);
        return m_events;
    }

    static inline StandInService* s_service = nullptr;
    tolvaren::testing::TempDir m_dir;
    // The folder every file this client writes lands in. The last test scans the whole temporary
    // directory for the Key.
    std::filesystem::path m_data { m_dir / "com.tolvaren.client" };
    std::shared_ptr<store::JobStore> m_store;
    std::shared_ptr<shell::AppState> m_state;
    std::mutex m_events_mutex;
    std::vector<std::string> m_events;
};

TEST_F(SignInFlow, LoginWithRememberSignsInStoresTheKeyAndStartsTheRealtimeTask)
{
    // Leading spaces and the trailing newline must be trimmed before anything is sent or stored.
    auto answer = login("  sk-test-0123456789\n", true);
    ASSERT_TRUE(answer.ok) << answer.json;
    auto snapshot = parse(answer.json);
    EXPECT_TRUE(snapshot.find("authenticated")->boolean);
    // Masking keeps the first and last four characters around four stars: "sk-test-0123456789"
    // gives "sk-t" + "****" + "6789".
    EXPECT_EQ(snapshot.find("maskedKey")->text, "sk-t****6789");
    EXPECT_EQ(snapshot.find("connectionPhase")->text, "CONNECTING");
    EXPECT_EQ(snapshot.find("service")->members.size(), 2u); // reset: available and status only

    // The service saw the trimmed Key, in the header and the signed body alike.
    auto logins = requests_to("/api/auth/login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(testing::logged_header(logins[0], "X-Qab-Key"), "sk-test-0123456789");
    // The login request goes out before any session exists, so it carries an empty session header.
    EXPECT_EQ(testing::logged_header(logins[0], "X-Qab-Session"), "");

    auto session = stored_session();
    ASSERT_TRUE(session);
    // The owner scope is derived from the trimmed Key, not the raw input.
    EXPECT_EQ(session->owner_scope, api::owner_scope("sk-test-0123456789"));
    EXPECT_EQ(*json::parse_i64(snapshot.find("sessionExpiresAt")->text), session->expires_at);
    auto sessions = service_sessions();
    EXPECT_NE(std::find(sessions.begin(), sessions.end(), session->session_id), sessions.end());
    EXPECT_EQ(remembered(), "sk-test-0123456789");
    {
        std::lock_guard lock(m_state->realtime.mutex);
        // A successful login leaves a realtime handle in the state.
        EXPECT_TRUE(m_state->realtime.value.has_value());
    }
    auto pushed = events();
    ASSERT_FALSE(pushed.empty());
    // The first pushed event is a full snapshot that already shows the signed-in state.
    EXPECT_NE(
        pushed.front().find(R"(client-event {"kind":"snapshot","snapshot":{"authenticated":true)"), std::string::npos);
}

TEST_F(SignInFlow, LoginWithoutRememberForgetsAnEarlierKeyAndSucceedsWithNoneStored)
{
    ASSERT_TRUE(login("sk-first-key-aaaa", true).ok);
    ASSERT_EQ(remembered(), "sk-first-key-aaaa");
    // Signing in without remember deletes the Key saved by the first login.
    ASSERT_TRUE(login("sk-second-key-bbbb", false).ok);
    EXPECT_EQ(remembered(), std::nullopt);
    // With nothing stored, the delete still succeeds.
    ASSERT_TRUE(login("sk-third-key-cccc", false).ok); // nothing to delete: no error
    EXPECT_EQ(remembered(), std::nullopt);
}

TEST_F(SignInFlow, InvalidKeysAreRefusedBeforeAnythingIsSent)
{
    struct Row {
        std::string_view name;
        std::string key;
    };
    Row const rows[] = {
        { "empty", "" },
        { "white space only", " \t\n\u3000 " },
        { "171 Chinese characters are 513 bytes",
            [] {
                std::string key;
                for (int i = 0; i < 171; ++i)
                    key += "钥";
                return key;
            }() },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto answer = login(row.key, true);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json, json::quoted(api::kInvalidKeyText));
    }
    // None of the rows reached the service, and none was saved.
    EXPECT_TRUE(requests_to("/api/auth/login").empty());
    EXPECT_EQ(remembered(), std::nullopt);
    // 512 bytes are accepted.
    EXPECT_TRUE(login(std::string(512, 'k'), false).ok);
}

TEST_F(SignInFlow, TheServiceAnswersShapeTheOutcome)
{
    struct Row {
        std::string_view settings;
        // The row's expected failure text, or nullopt when the login must succeed.
        std::optional<std::string_view> message; // nullopt: signed in
    };
    Row const rows[] = {
        { R"({"loginBackend":"plain"})", std::nullopt },
        { R"({"loginBackend":"both"})", std::nullopt },
        { R"({"loginEngineVer":null})", std::nullopt },
        { R"({"loginEngineVer":2})", api::kEngineMismatchText },
        { R"({"loginBackend":"brokenTag"})", api::kLoginKeyDecryptFailedText },
        { R"({"loginBackend":"noEphemeral"})", api::kLoginKeyDataInvalidText },
        { R"({"loginBackend":"shortSealed"})", api::kLoginKeyLengthInvalidText },
        { R"({"loginBackend":"badPlain"})", api::kLoginKeyDataInvalidText },
        { R"({"loginBackend":"none"})", api::kLoginKeyMissingText },
        { R"({"loginError":{"status":401,"code":"AUTH_INVALID_KEY","message":"bad key"}})", "Key 无效或签名校验失败" },
        { R"({"loginError":{"status":403,"code":"SOMETHING_NEW","message":"服务自己的话"}})", "服务自己的话" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.settings);
        // Each row starts from a clean service, so one row's settings never leak into the next.
        s_service->reset();
        settings(row.settings);
        auto answer = login("sk-shape-0123456789", true);
        EXPECT_EQ(answer.ok, !row.message.has_value()) << answer.json;
        if (row.message) {
            EXPECT_EQ(answer.json, json::quoted(*row.message));
            EXPECT_EQ(remembered(), std::nullopt); // nothing happened to the credential
        }
        // Signs out after every row, so a successful row does not leave a session or realtime task
        // for the next login to replace.
        call(shell::commands::logout, "logout");
    }
}

TEST_F(SignInFlow, AKeyByteAHeaderCannotCarryGivesTheConnectionMessage)
{
    // A control byte cannot go into a header value. The request fails before any answer and is
    // reported as a connection failure.
    auto answer = login("sk-control\x01key", false);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, json::quoted(api::kLoginConnectFailedText));
}

TEST_F(SignInFlow, AFailedLoginKeepsTheEarlierSessionAndCredential)
{
    ASSERT_TRUE(login("sk-kept-0123456789", true).ok);
    auto before = stored_session();
    settings(R"({"loginError":{"status":401,"code":"AUTH_INVALID_KEY"}})");
    auto answer = login("sk-other-0123456789", false);
    EXPECT_FALSE(answer.ok);
    // The same shared session pointer as before the failed attempt, not merely an equal one.
    EXPECT_EQ(stored_session(), before);
    EXPECT_EQ(remembered(), "sk-kept-0123456789");
}

TEST_F(SignInFlow, ACredentialFailureEndsTheNewServiceSessionAndChangesNothing)
{
    for (bool remember : { true, false }) {
        SCOPED_TRACE(remember ? "save fails" : "delete fails");
        s_service->reset();
        auto sessions_before = service_sessions();
        // With the keyring stopped, saving (remember) or deleting (no remember) fails after the
        // service has already opened a session.
        PrivateSecretService::instance().stop_keyring();
        auto answer = login("sk-credential-0123456789", remember);
        // Restarted before the checks, so remembered() and later iterations see a working store.
        PrivateSecretService::instance().start_keyring();
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json, json::quoted(remember ? api::kSaveKeyFailedText : api::kDeleteKeyFailedText));
        // The service session of that login was ended with a request signed by its own key.
        auto logouts = requests_to("/api/auth/logout");
        // The reset above cleared the log, so exactly one logout is expected for this iteration.
        ASSERT_EQ(logouts.size(), 1u);
        EXPECT_FALSE(testing::logged_header(logouts[0], "X-Qab-Session").empty());
        // Equal to the list before the login: the session it made was ended by that logout.
        EXPECT_EQ(service_sessions(), sessions_before); // made by the login, ended by its logout
        EXPECT_EQ(stored_session(), nullptr);
        std::lock_guard lock(m_state->status.mutex);
        EXPECT_FALSE(m_state->status.value.authenticated);
    }
}

TEST_F(SignInFlow, LogoutTwice)
{
    ASSERT_TRUE(login("sk-logout-0123456789", true).ok);
    // Kept so the logout's session header can be checked against the id that was in use.
    auto session_id = stored_session()->session_id;

    auto first = call(shell::commands::logout, "logout");
    ASSERT_TRUE(first.ok) << first.json;
    auto snapshot = parse(first.json);
    EXPECT_FALSE(snapshot.find("authenticated")->boolean);
    EXPECT_EQ(snapshot.find("maskedKey"), nullptr);
    EXPECT_EQ(snapshot.find("sessionExpiresAt"), nullptr);
    EXPECT_EQ(snapshot.find("connectionPhase")->text, "SIGNED_OUT");
    EXPECT_EQ(remembered(), std::nullopt);
    EXPECT_EQ(stored_session(), nullptr);
    auto logouts = requests_to("/api/auth/logout");
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(testing::logged_header(logouts[0], "X-Qab-Session"), session_id);
    // The session is gone from the service's list, which shows the service accepted the logout's
    // signature.
    auto left = service_sessions(); // the service accepted its signature and ended the session
    EXPECT_EQ(std::find(left.begin(), left.end(), session_id), left.end());

    auto events_before = events().size();
    auto second = call(shell::commands::logout, "logout");
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(parse(second.json).find("connectionPhase")->text, "SIGNED_OUT");
    // With no session there is nothing to sign, so no second request is sent.
    EXPECT_EQ(requests_to("/api/auth/logout").size(), 1u); // nothing sent without a session
    // The command still emits a snapshot event even though nothing changed.
    EXPECT_GT(events().size(), events_before); // a snapshot event all the same
}

TEST_F(SignInFlow, LogoutWithTheCredentialRefusedStillSignsOut)
{
    ASSERT_TRUE(login("sk-refused-0123456789", true).ok);
    api::RealtimeHandle first_task;
    {
        std::lock_guard lock(m_state->realtime.mutex);
        // Copied before logout, because logout empties the state's optional.
        first_task = *m_state->realtime.value;
    }
    PrivateSecretService::instance().stop_keyring();
    auto answer = call(shell::commands::logout, "logout");
    PrivateSecretService::instance().start_keyring();
    // The reply reports the failed delete, yet the session, status and realtime handle are cleared
    // regardless.
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, json::quoted(api::kDeleteKeyFailedText));
    EXPECT_EQ(stored_session(), nullptr);
    {
        std::lock_guard lock(m_state->status.mutex);
        EXPECT_FALSE(m_state->status.value.authenticated);
        EXPECT_EQ(m_state->status.value.connection_phase, "SIGNED_OUT");
    }
    {
        std::lock_guard lock(m_state->realtime.mutex);
        EXPECT_FALSE(m_state->realtime.value.has_value());
    }
    // The task was told to stop: it ends and drops its receiver, so sends on its channel fail.
    auto stopped = false;
    // Polls for up to 200 × 10 ms = 2 s. Once the task has dropped its receiver, send returns
    // false.
    for (int i = 0; i < 200 && !stopped; ++i) {
        // The probe's contents matter only as something to send.
        api::SubmitCommand probe { { "12345" }, "STANDARD", {} };
        stopped = !net_run(first_task.commands->send(std::move(probe)));
        if (!stopped)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(stopped);
}

TEST_F(SignInFlow, ASecondLoginStopsTheFirstTaskAndKeepsOneHandle)
{
    ASSERT_TRUE(login("sk-one-0123456789", false).ok);
    api::RealtimeHandle first_task;
    {
        std::lock_guard lock(m_state->realtime.mutex);
        first_task = *m_state->realtime.value;
    }
    ASSERT_TRUE(login("sk-two-0123456789", false).ok);
    {
        std::lock_guard lock(m_state->realtime.mutex);
        ASSERT_TRUE(m_state->realtime.value.has_value());
        // A different command channel shows the second login replaced the handle rather than
        // reusing it.
        EXPECT_NE(m_state->realtime.value->commands, first_task.commands);
    }
    // The stored session now belongs to the second Key.
    EXPECT_EQ(stored_session()->owner_scope, api::owner_scope("sk-two-0123456789"));
    auto stopped = false;
    for (int i = 0; i < 200 && !stopped; ++i) {
        api::SubmitCommand probe { { "12345" }, "STANDARD", {} };
        stopped = !net_run(first_task.commands->send(std::move(probe)));
        if (!stopped)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(stopped);
}

TEST_F(SignInFlow, LoginRememberedOutcomes)
{
    // Nothing stored: null, and nothing changes.
    auto none = call(shell::commands::login_remembered, "login_remembered");
    ASSERT_TRUE(none.ok);
    // With nothing stored, the command answers null without emitting an event or sending a
    // request.
    EXPECT_EQ(none.json, "null");
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(requests_to("/api/auth/login").empty());

    // A stored Key signs in as stored, untrimmed, and stays stored.
    ASSERT_TRUE(api::save_key(" sk-remembered-0123456789 "));
    // The saved Key keeps its surrounding spaces, and the command sends it exactly as stored.
    auto signed_in = call(shell::commands::login_remembered, "login_remembered");
    ASSERT_TRUE(signed_in.ok) << signed_in.json;
    EXPECT_TRUE(parse(signed_in.json).find("authenticated")->boolean);
    auto logins = requests_to("/api/auth/login");
    ASSERT_EQ(logins.size(), 1u);
    auto body = parse(logins[0].find("body")->text);
    EXPECT_EQ(body.find("apiKey")->text, " sk-remembered-0123456789 ");
    EXPECT_EQ(remembered(), " sk-remembered-0123456789 ");

    // Refused by the service: its message, and the Key stays.
    settings(R"({"loginError":{"status":200,"code":"ACCOUNT_EXPIRED"}})");
    auto refused = call(shell::commands::login_remembered, "login_remembered");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, json::quoted("账号已到期"));
    EXPECT_EQ(remembered(), " sk-remembered-0123456789 ");

    // A stored Key longer than any this client writes.
    std::string too_long(513, 'x');
    // Written straight through the platform layer, past the 512-byte limit the api layer enforces.
    // The command rejects it and leaves it stored.
    ASSERT_EQ(platform::write_secret({ reinterpret_cast<std::uint8_t const*>(too_long.data()), too_long.size() }),
        platform::SecretOutcome::Done);
    auto invalid = call(shell::commands::login_remembered, "login_remembered");
    EXPECT_EQ(invalid.json, json::quoted(api::kSavedKeyInvalidText));
    EXPECT_EQ(remembered(), too_long);

    // The store cannot be read.
    PrivateSecretService::instance().stop_keyring();
    auto unreadable = call(shell::commands::login_remembered, "login_remembered");
    PrivateSecretService::instance().start_keyring();
    EXPECT_EQ(unreadable.json, json::quoted(api::kReadKeyFailedText));
}

TEST_F(SignInFlow, ArgumentErrorsAreTheShellsOwn)
{
    struct Row {
        std::string_view args;
    };
    Row const rows[] = {
        { R"({})" },
        { R"({"apiKey":"sk-secret-0123456789"})" },
        { R"({"apiKey":5,"rememberKey":true})" },
        { R"({"apiKey":"sk-secret-0123456789","rememberKey":"yes"})" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.args);
        // The expected text comes from the shell's own argument parser, so the test follows its
        // wording. apiKey is checked first, then rememberKey.
        shell::CommandArgs expected_args("login", row.args);
        auto key = expected_args.string("apiKey");
        auto remember = expected_args.boolean("rememberKey");
        auto expected = !key ? key.error() : remember.error();
        auto answer = call(shell::commands::login, "login", std::string(row.args));
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json, json::quoted(expected));
        // A failing argument's error must never echo the Key's value.
        EXPECT_EQ(answer.json.find("sk-secret"), std::string::npos);
    }
    EXPECT_TRUE(requests_to("/api/auth/login").empty());
}

TEST_F(SignInFlow, ARefreshAnswerIsSealedToTheDeviceKeyOfTheLogin)
{
    ASSERT_TRUE(login("sk-refresh-0123456789", false).ok);
    auto old_session = stored_session();
    ASSERT_TRUE(old_session);
    auto body = json::Value::object();
    body.members.push_back({ "sessionId", json::Value::from_string(old_session->session_id) });
    // A refresh request signed with the existing session, built and sent directly rather than
    // through a command.
    api::ApiRequest refresh { *m_state->api, *old_session, "POST", "/api/auth/refresh", std::nullopt, std::move(body),
        {} };
    auto prepared = api::build_signed_request(refresh);
    ASSERT_TRUE(prepared);
    auto response = testing::run_awaitable(api::send_http(*m_state->api->http, std::move(*prepared)));
    ASSERT_TRUE(response);
    auto data = api::read_login_envelope(*response);
    ASSERT_TRUE(data) << response->body;
    // The renewed session can only be derived with the old device secret, which shows the answer
    // was sealed to the device key made at login.
    auto renewed = api::derive_session(
        std::move(*data), old_session->device_secret, old_session->masked_key, old_session->owner_scope);
    ASSERT_TRUE(renewed) << renewed.error().text;
    EXPECT_NE((*renewed)->session_id, old_session->session_id);
    EXPECT_EQ((*renewed)->masked_key, old_session->masked_key);
    EXPECT_EQ((*renewed)->device_secret, old_session->device_secret);
    // The service accepts the new session's signing key: its logout ends it there.
    auto new_id = (*renewed)->session_id;
    testing::run_awaitable(api::logout_request(*m_state->api, *renewed));
    auto left = service_sessions();
    EXPECT_EQ(std::find(left.begin(), left.end(), new_id), left.end());
    // Only the logout of the renewed session was sent in this test.
    EXPECT_EQ(requests_to("/api/auth/logout").size(), 1u);
}

// The Key's bytes in any file under `folder`, or in `text`.
bool holds(std::string const& text, std::string_view key)
{
    return text.find(key) != std::string::npos;
}

TEST_F(SignInFlow, TheKeyIsWrittenNowhereButTheSecretStore)
{
    std::string const key = "sk-needle-7f3a9c2e5b1d8a64";
    std::filesystem::create_directories(m_data);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto remembered_login = login(key, true);
    auto remembered_logout = call(shell::commands::logout, "logout");
    auto plain_login = login(key, false);
    // Remembering again after the logout deleted the Key saves it once more, so login_remembered
    // has something to read.
    auto remembered_again = login(key, true);
    auto automatic = call(shell::commands::login_remembered, "login_remembered");
    auto output = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(remembered_login.ok && remembered_logout.ok && plain_login.ok && remembered_again.ok && automatic.ok);

    EXPECT_FALSE(holds(output, key));
    for (auto const& answer : { remembered_login, plain_login, remembered_again, automatic })
        EXPECT_FALSE(holds(answer.json, key));
    for (auto const& event : events()) {
        EXPECT_FALSE(holds(event, key)) << event;
    }
    // Every regular file under the test's temporary directory is searched, the job store included.
    for (auto const& entry : std::filesystem::recursive_directory_iterator(m_dir.path())) {
        if (entry.is_regular_file()) {
            EXPECT_FALSE(holds(testing::read_file(entry.path()), key)) << entry.path();
        }
    }
    EXPECT_EQ(remembered(), key); // the one place it is kept
}

} // namespace
} // namespace tolvaren
