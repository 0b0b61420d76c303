// Signed requests against the stand-in service over real TLS on loopback: it accepts what the client
// signs and refuses a request altered by one byte, a replay, a stale timestamp and an unknown session.
#include "api/envelope.h"
#include "api/signing.h"
#include "support/service.h"

#include <gtest/gtest.h>

#include <functional>

namespace tolvaren::api {
namespace {

namespace json = util::json;
using testing::run_awaitable;
using testing::StandInService;

// Wall-clock milliseconds since the Unix epoch. Only the session expiry uses it, set one hour
// (3,600,000 ms) ahead.
std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class SignedRequests : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // release() hands ownership to the raw static, which TearDownTestSuite deletes. An ASSERT
        // only returns from the current function, so SetUp checks the pointer again before each
        // test.
        service = StandInService::start().release();
        ASSERT_NE(service, nullptr);
        // The HTTP client trusts the service's own CA PEM, so real TLS on loopback verifies. The
        // first test expects this user agent on every logged request.
        auto http = build_http_client({ "Tolvaren-Client/0.1.4", std::chrono::seconds(10), service->ca_pem() });
        ASSERT_TRUE(http);
        // The client instance id is expected verbatim as the X-Qab-Hwid header of each request.
        client = new ApiClient { service->base_url(), std::move(*http),
            "tolv-client-0f6e3c1a-7b2d-4e59-9a81-c3d4e5f6a7b8" };
        session = new Session;
        session->session_id = "sess-signing";
        // Gives a deterministic 32-byte key. It only has to match what the service is told just
        // below.
        for (std::size_t i = 0; i < 32; ++i)
            session->signing_key[i] = static_cast<std::uint8_t>(0xa0 + i);
        session->expires_at = now_ms() + 3'600'000;
        // Registers the same id, key, expiry and client instance id with the service, so requests
        // signed with this session verify. A changed id or key is refused, as the last signing
        // test checks.
        service->add_session(
            session->session_id, session->signing_key, session->expires_at, client->client_instance_id);
    }
    static void TearDownTestSuite()
    {
        delete session;
        delete client;
        delete service;
    }
    // Runs before each test. The request-log counts in the tests count only what the current test
    // sent.
    void SetUp() override
    {
        ASSERT_NE(service, nullptr);
        service->reset();
    }

    // Sends an already built request straight over the client's HTTP connection, bypassing
    // send_api_request. This lets a test alter a signed request before it leaves. A 401 comes back
    // as a successful result carrying the status, not as an error.
    static Result<HttpResponse> send(HttpRequest request)
    {
        return run_awaitable(send_http(*client->http, std::move(request)));
    }

    static StandInService* service;
    static ApiClient* client;
    static Session* session;
};

StandInService* SignedRequests::service = nullptr;
ApiClient* SignedRequests::client = nullptr;
Session* SignedRequests::session = nullptr;

// Each row goes through send_api_request. The service echoes back what it saw (path, method, body,
// session, query), and its log keeps the wire form of each request.
TEST_F(SignedRequests, TheServiceAcceptsWhatTheClientSigns)
{
    struct Row {
        char const* name;
        std::string method;
        std::string path;
        std::optional<QueryPairs> query;
        std::optional<std::string> body_json;
        std::string expected_body; // as sent: compact, keys ascending
    };
    // Row one checks that the body is sent compact, with keys ascending at every level and
    // non-ASCII text kept. Row three posts with no body at all. Row four needs percent-encoding on
    // the wire.
    Row const rows[] = {
        { "post with body", "POST", "/api/connection-tickets/client", std::nullopt,
            R"({"b":[1,{"z":null,"a":"ü"}],"a":true})", R"({"a":true,"b":[1,{"a":"ü","z":null}]})" },
        { "get with query", "GET", "/api/collection-jobs", QueryPairs { { "limit", "200" }, { "q", "a b&c=d" } },
            std::nullopt, "" },
        { "post without body", "POST", "/api/auth/logout-test", std::nullopt, std::nullopt, "" },
        { "path with a space and non-ASCII", "GET", "/api/collection-jobs/a b/é", std::nullopt, std::nullopt, "" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<json::Value> body;
        if (row.body_json)
            body = json::parse(*row.body_json);
        // The fields in order are client, session, method, path, optional query, optional body and
        // extra headers, which are empty here.
        ApiRequest request { *client, *session, row.method, row.path, row.query, body, {} };
        auto data = run_awaitable(send_api_request(std::move(request)));
        ASSERT_TRUE(data) << data.error().text;
        EXPECT_EQ(data->find("path")->text, row.path); // the service saw the raw path the client signed
        EXPECT_EQ(data->find("method")->text, row.method);
        EXPECT_EQ(data->find("body")->text, row.expected_body);
        EXPECT_EQ(data->find("sessionId")->text, session->session_id);
        // Query pairs come back as [name, value] arrays, in the order sent and decoded. So the
        // value with a space, '&' and '=' must survive the round trip intact.
        if (row.query) {
            auto const& query = data->find("query")->elements;
            ASSERT_EQ(query.size(), row.query->size());
            for (std::size_t i = 0; i < query.size(); ++i) {
                EXPECT_EQ(query[i].elements[0].text, (*row.query)[i].first);
                EXPECT_EQ(query[i].elements[1].text, (*row.query)[i].second);
            }
        }
    }

    // The log is in send order, so index 1 is the query row and index 3 is the space and non-ASCII
    // path row.
    auto log = service->requests();
    ASSERT_EQ(log.size(), std::size(rows));
    // On the wire the query is form-encoded: space becomes '+', '&' becomes %26 and '=' becomes
    // %3D.
    EXPECT_EQ(log[1].find("query")->text, "limit=200&q=a+b%26c%3Dd");
    // The wire path carries the space as %20 and é as its UTF-8 bytes, while the echoed path
    // checked above is the raw form the client signed.
    EXPECT_EQ(log[3].find("rawPath")->text, "/api/collection-jobs/a%20b/%C3%A9");
    for (auto const& entry : log) {
        // The version header must agree with the version inside the user agent.
        EXPECT_EQ(testing::logged_header(entry, "User-Agent"), "Tolvaren-Client/0.1.4");
        EXPECT_EQ(testing::logged_header(entry, "X-Qab-Hwid"), client->client_instance_id);
        EXPECT_EQ(testing::logged_header(entry, "X-Qab-Ver"), "0.1.4");
        // The signing headers arrive in their fixed order, Content-Type only with a body.
        std::vector<std::string> qab;
        // Keeps only X-Qab- headers and Content-Type, in arrival order. Other headers such as
        // User-Agent take no part in the order check.
        for (auto const& pair : entry.find("headers")->elements)
            if (pair.elements[0].text.starts_with("X-Qab-") || pair.elements[0].text == "Content-Type")
                qab.push_back(pair.elements[0].text);
        std::vector<std::string> expected { "X-Qab-Hwid", "X-Qab-Ts", "X-Qab-Nonce", "X-Qab-Sig", "X-Qab-Ver",
            "X-Qab-Session" };
        // Only a request with a non-empty body expects Content-Type after the six signing headers.
        if (!entry.find("body")->text.empty())
            expected.push_back("Content-Type");
        EXPECT_EQ(qab, expected);
    }
    // Row 0 is the only row with a body.
    EXPECT_EQ(testing::logged_header(log[0], "Content-Type"), "application/json");
}

// Changes every header whose name matches exactly, so the match is case-sensitive. If no header
// matches, nothing happens silently, and a mistyped name would leave a row's request unaltered.
void replace_header(HttpRequest& request, std::string_view name, std::function<void(std::string&)> change)
{
    for (auto& header : request.headers)
        if (header.name == name)
            change(header.value);
}

// Returns a different hex digit for any input ('0' becomes '1', anything else becomes '0').
// Exactly one character changes and it stays a hex digit.
char flipped_hex(char c)
{
    return c == '0' ? '1' : '0';
}

// Each row changes one byte or field of an otherwise valid signed POST. Each expects a 401 with
// the message the service gives for a bad signature.
TEST_F(SignedRequests, OneAlteredByteIsRefused)
{
    struct Row {
        char const* name;
        std::function<void(HttpRequest&)> alter;
    };
    // The body row overwrites the byte just before the closing brace. The path row turns the
    // trailing 'x' of the URL into 'y'. The timestamp row bumps the last digit, with 9 going to 8
    // so no carry is needed. The nonce and signature rows flip one hex digit. The version row
    // sends a version other than the signed one. The method row sends PUT for a signed POST.
    Row const rows[] = {
        { "body", [](HttpRequest& r) { (*r.body)[r.body->size() - 2] = '8'; } },
        { "path", [](HttpRequest& r) { r.url.back() = 'y'; } },
        { "timestamp",
            [](HttpRequest& r) {
                replace_header(r, "X-Qab-Ts", [](std::string& v) { v.back() = v.back() == '9' ? '8' : v.back() + 1; });
            } },
        { "nonce",
            [](HttpRequest& r) {
                replace_header(r, "X-Qab-Nonce", [](std::string& v) { v[0] = flipped_hex(v[0]); });
            } },
        { "signature",
            [](HttpRequest& r) {
                replace_header(r, "X-Qab-Sig", [](std::string& v) { v[10] = flipped_hex(v[10]); });
            } },
        { "version", [](HttpRequest& r) { replace_header(r, "X-Qab-Ver", [](std::string& v) { v = "0.1.5"; }); } },
        { "method", [](HttpRequest& r) { r.method = "PUT"; } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto body = json::parse(R"({"sessionId":"abc","n":7})");
        // The path ends in 'x' so that the path row's swap to 'y' is a real change.
        ApiRequest request { *client, *session, "POST", "/api/auth/refreshx", std::nullopt, body, {} };
        auto built = build_signed_request(request);
        ASSERT_TRUE(built);
        // The unaltered twin is accepted, so the refusal below is the altered byte's doing.
        auto twin = build_signed_request(request);
        // The twin must be accepted first, or a 401 below could come from the session or path
        // rather than the altered byte.
        auto accepted = send(std::move(*twin));
        ASSERT_TRUE(accepted);
        EXPECT_EQ(accepted->status, 200u) << accepted->body;

        // alter mutates the built request in place before it is sent.
        row.alter(*built);
        auto refused = send(std::move(*built));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401u);
        EXPECT_EQ(error_from_response(*refused).text, "Key 无效或签名校验失败");
    }
}

// Resending the identical request reuses its nonce, timestamp and signature. The signature is
// still valid, so only the nonce check can refuse the second send.
TEST_F(SignedRequests, AReplayedNonceIsRefused)
{
    ApiRequest request { *client, *session, "GET", "/api/collection-jobs/j1", std::nullopt, std::nullopt, {} };
    auto built = build_signed_request(request);
    ASSERT_TRUE(built);
    // Passing a copy leaves built intact for the second send.
    auto first = send(*built);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200u);
    auto again = send(*built);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 401u);
    EXPECT_EQ(error_from_response(*again).text, "Key 无效或签名校验失败");
}

// The rows bracket a five-minute (300 s) window from both sides. Plus or minus 400 s is refused
// and plus or minus 250 s is accepted.
TEST_F(SignedRequests, ATimestampMoreThanFiveMinutesOffIsRefused)
{
    // Whole seconds, the same unit X-Qab-Ts carries.
    auto now
        = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    struct Row {
        std::int64_t offset;
        unsigned status;
    };
    Row const rows[] = { { -400, 401 }, { 400, 401 }, { -250, 200 }, { 250, 200 } };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.offset);
        ApiRequest request { *client, *session, "GET", "/api/clock", std::nullopt, std::nullopt, {} };
        auto built = build_signed_request(request);
        ASSERT_TRUE(built);
        // Re-signed honestly with the shifted clock: only the time is wrong.
        auto ts = std::to_string(now + row.offset);
        // A fresh nonce per row keeps an earlier row's nonce from causing a replay refusal.
        auto nonce = new_timestamp_nonce().nonce;
        // The request has no body, so the canonical body is empty. Method and path match what was
        // built.
        auto signature = sign_request(session->signing_key, CanonicalRequest { "GET", "/api/clock", ts, nonce, "" });
        // All three headers are replaced together. Shifting only the timestamp would break the
        // signature and test the wrong check.
        replace_header(*built, "X-Qab-Ts", [&](std::string& v) { v = ts; });
        replace_header(*built, "X-Qab-Nonce", [&](std::string& v) { v = nonce; });
        replace_header(*built, "X-Qab-Sig", [&](std::string& v) { v = signature; });
        auto response = send(std::move(*built));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, row.status);
    }
}

// stranger keeps the right key under an id the service never registered. wrong_key keeps the
// registered id but flips the low bit of the last key byte. send_api_request turns both refusals
// into the same error text.
TEST_F(SignedRequests, AnUnknownSessionOrAnotherKeyIsRefused)
{
    Session stranger = *session;
    stranger.session_id = "sess-unknown";
    Session wrong_key = *session;
    wrong_key.signing_key[31] ^= 1;
    for (Session const* signer : { &stranger, &wrong_key }) {
        ApiRequest request { *client, *signer, "GET", "/api/collection-jobs", std::nullopt, std::nullopt, {} };
        auto result = run_awaitable(send_api_request(std::move(request)));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, "Key 无效或签名校验失败");
    }
}

// The service echoes the request it got, so the detail shows the method and path fetch_job_detail
// built from the job id.
TEST_F(SignedRequests, FetchJobDetailGetsTheJobPath)
{
    auto detail = run_awaitable(fetch_job_detail(*client, *session, "job-42"));
    ASSERT_TRUE(detail) << detail.error().text;
    EXPECT_EQ(detail->find("method")->text, "GET");
    EXPECT_EQ(detail->find("path")->text, "/api/collection-jobs/job-42");
}

// Each row scripts the service's answer for /api/scripted, and send_api_request must turn every
// answer into an error with a user message. Rows cover: null data; ok false without an error
// object; a non-JSON 502; AUTH_BAD_SIG mapped to its fixed text despite the server message "x"; an
// unknown code passing the server's message through; a truncated body; and a dropped connection.
TEST_F(SignedRequests, AnswersBecomeTheirUserMessages)
{
    struct Row {
        char const* name;
        std::string script; // for the path /api/scripted
        std::string expected;
    };
    Row const rows[] = {
        { "data null", R"({"path":"/api/scripted","status":200,"body":"{\"ok\":true,\"data\":null}"})",
            "服务响应缺少数据" },
        { "ok false without error", R"({"path":"/api/scripted","status":200,"body":"{\"ok\":false}"})",
            "服务请求失败，请稍后重试" },
        { "html 502", R"({"path":"/api/scripted","status":502,"contentType":"text/html","body":"<html>bad</html>"})",
            "服务请求被拒绝，请稍后重试" },
        { "401 bad signature",
            R"({"path":"/api/scripted","status":401,"json":{"ok":false,"error":{"code":"AUTH_BAD_SIG","message":"x"}}})",
            "Key 无效或签名校验失败" },
        { "unknown code passes the message",
            R"({"path":"/api/scripted","status":409,"json":{"ok":false,"error":{"code":"NEW_CODE","message":"新的"}}})",
            "新的" },
        { "body cut short", R"({"path":"/api/scripted","status":200,"body":"{\"ok\":true,\"da","truncate":true})",
            "服务响应格式无效" },
        { "connection dropped", R"({"path":"/api/scripted","drop":true})", "服务请求失败，请稍后重试" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        service->script(row.script);
        ApiRequest request { *client, *session, "GET", "/api/scripted", std::nullopt, std::nullopt, {} };
        auto result = run_awaitable(send_api_request(std::move(request)));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, row.expected);
    }
}

TEST_F(SignedRequests, NothingIsSentForABadPathOrAnUnsendableHeader)
{
    // A query written into the path is refused before sending; queries belong in the query field.
    ApiRequest bad_path { *client, *session, "GET", "/api/collection-jobs?limit=200", std::nullopt, std::nullopt, {} };
    auto refused = run_awaitable(send_api_request(std::move(bad_path)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, kRequestPathInvalidText);

    // These are a newline, a DEL byte and a NUL byte. The length-3 constructor is needed, because
    // a plain literal would stop at the NUL. The error is the generic failure text, not the path
    // text.
    for (std::string value : { std::string("a\nb"), std::string("a\x7f"), std::string("a\0b", 3) }) {
        ApiRequest bad_header { *client, *session, "GET", "/api/pkg", std::nullopt, std::nullopt,
            { { "X-Package-Token", value } } };
        auto failed = run_awaitable(send_api_request(std::move(bad_header)));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text, "服务请求失败，请稍后重试");
    }
    // A tab is a legal header byte.
    ApiRequest tab_header { *client, *session, "GET", "/api/pkg", std::nullopt, std::nullopt,
        { { "X-Package-Token", "a\tb" } } };
    EXPECT_TRUE(run_awaitable(send_api_request(std::move(tab_header))));
    // Only the tab request reached the service, so none of the refused requests were sent.
    EXPECT_EQ(service->requests().size(), 1u);
}

} // namespace
} // namespace tolvaren::api
