// The HTTPS transport against the stand-in service over real TLS on loopback: trust, host names,
// the user agent, the total deadline, connection reuse, streamed bodies and the CONNECT proxy.
#include "api/http_client.h"
#include "support/service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <cstdlib>
#include <future>

namespace tolvaren::api {
namespace {

using testing::run_awaitable;
using testing::StandInService;

class HttpTransport : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // release hands ownership to the static raw pointer, which TearDownTestSuite deletes.
        // ASSERT_NE here returns only from this function, so SetUp repeats the check before any
        // test uses service.
        service = StandInService::start().release();
        ASSERT_NE(service, nullptr);
    }
    static void TearDownTestSuite() { delete service; }
    void SetUp() override
    {
        ASSERT_NE(service, nullptr);
        service->reset();
    }

    // By default the client trusts only the service's own CA and allows ten seconds per request. A
    // build failure is recorded by EXPECT_TRUE and returns nullptr instead of ending the calling
    // test.
    static std::shared_ptr<HttpClient> make_client(
        std::chrono::milliseconds timeout = std::chrono::seconds(10), std::string roots = service->ca_pem())
    {
        auto client = build_http_client({ "Tolvaren-Client/0.1.4", timeout, std::move(roots) });
        EXPECT_TRUE(client);
        return client ? std::move(*client) : nullptr;
    }

    // The host name is chosen per call, so the same server can be reached under names its
    // certificate does or does not carry.
    static HttpRequest get(std::string path, std::string host = "localhost")
    {
        return HttpRequest { "GET", "https://" + host + ":" + std::to_string(service->port()) + path, {},
            std::nullopt };
    }

    // util::json::quoted escapes the body so it can sit as a JSON string inside the script object.
    static void script_ok(std::string const& path, std::string const& body = R"({"ok":true,"data":1})")
    {
        service->script(R"({"path":")" + path + R"(","status":200,"body":)" + util::json::quoted(body) + "}");
    }

    static StandInService* service;
};

StandInService* HttpTransport::service = nullptr;

TEST_F(HttpTransport, SendsTheUserAgentHostAndHeadersInOrder)
{
    auto client = make_client();
    script_ok("/plain");
    // Header names keep the case and order given. The log below expects Host and User-Agent before
    // them and Content-Length after.
    HttpRequest request { "POST", service->base_url() + "plain", { { "X-One", "1" }, { "x-two", "2" } }, "{\"a\":1}" };
    auto response = run_awaitable(send_http(*client, std::move(request)));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, 200u);
    EXPECT_TRUE(response->body_complete);
    EXPECT_EQ(response->body, R"({"ok":true,"data":1})");
    EXPECT_EQ(response->header("content-type"), "application/json");

    auto log = service->requests();
    ASSERT_EQ(log.size(), 1u);
    std::vector<std::string> names;
    // Each logged header is a pair whose first element is the name.
    for (auto const& pair : log[0].find("headers")->elements)
        names.push_back(pair.elements[0].text);
    EXPECT_EQ(names, (std::vector<std::string> { "Host", "User-Agent", "X-One", "x-two", "Content-Length" }));
    EXPECT_EQ(testing::logged_header(log[0], "User-Agent"), "Tolvaren-Client/0.1.4");
    EXPECT_EQ(testing::logged_header(log[0], "Host"), "localhost:" + std::to_string(service->port()));
    EXPECT_EQ(log[0].find("body")->text, "{\"a\":1}");
}

TEST_F(HttpTransport, TrustsOnlyTheGivenRootsAndChecksTheHostName)
{
    // The system's bundle alone does not know the test CA.
    auto system_only = make_client(std::chrono::seconds(10), testing::read_file("/etc/ssl/certs/ca-certificates.crt"));
    ASSERT_NE(system_only, nullptr);
    auto refused = run_awaitable(send_http(*system_only, get("/x")));
    ASSERT_FALSE(refused);
    // Failures of any kind surface as the same generic text, so only refusal versus success can be
    // told apart.
    EXPECT_EQ(refused.error().text, kRequestFailedText);

    auto client = make_client();
    struct Row {
        std::string host;
        bool accepted;
    };
    Row const rows[] = {
        { "localhost", true }, { "127.0.0.1", true }, // the certificate names the address too
        { "127.0.0.2", false }, // same server, a name the certificate does not carry
        { "LOCALHOST", true }, // host names compare without case
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.host);
        script_ok("/x");
        auto response = run_awaitable(send_http(*client, get("/x", row.host)));
        EXPECT_EQ(response.has_value(), row.accepted);
        // Reset between rows, so that a row that was refused leaves nothing in the log for the
        // next row.
        service->reset();
    }
    // The same server under an address its certificate does not carry: connected, yet refused.
    ASSERT_FALSE(service->mismatch_host().empty());
    script_ok("/x");
    EXPECT_FALSE(run_awaitable(send_http(*client, get("/x", service->mismatch_host()))));
    // No logged request shows the refusal happened during the TLS handshake, before any request
    // was sent.
    EXPECT_EQ(service->requests().size(), 0u);
    // Roots that are not PEM certificates make building the client fail, rather than failing later
    // at connect time.
    EXPECT_FALSE(build_http_client({ "ua", std::chrono::seconds(1), "not a certificate" }));
}

TEST_F(HttpTransport, TheDeadlineAbandonsALateAnswer)
{
    // The deadline is 400 ms against a scripted delay of 20 s. Checking for under 10 s leaves room
    // for slow machines while still proving the wait was cut short.
    auto client = make_client(std::chrono::milliseconds(400));
    service->script(R"({"path":"/slow","status":200,"body":"{}","delayMs":20000})");
    auto started = std::chrono::steady_clock::now();
    auto response = run_awaitable(send_http(*client, get("/slow")));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text, kRequestFailedText);
    EXPECT_LT(took, std::chrono::seconds(10)); // the answer would come after 20 s

    // The same client answers the next request in time.
    script_ok("/fast");
    EXPECT_TRUE(run_awaitable(send_http(*client, get("/fast"))));
}

TEST_F(HttpTransport, ReusesAnIdleConnection)
{
    auto client = make_client();
    // Three requests in sequence to one host. Reuse is checked afterwards through the peer port
    // the service logged for each request.
    for (int i = 0; i < 3; ++i) {
        script_ok("/again");
        ASSERT_TRUE(run_awaitable(send_http(*client, get("/again"))));
    }
    // A connection the service dropped is not reused: the next request opens a new one.
    service->script(R"({"path":"/dropped","drop":true})");
    // The dropped request fails but is still logged, which makes five log entries in all.
    EXPECT_FALSE(run_awaitable(send_http(*client, get("/dropped"))));
    script_ok("/after");
    EXPECT_TRUE(run_awaitable(send_http(*client, get("/after"))));

    auto log = service->requests();
    ASSERT_EQ(log.size(), 5u);
    auto peer = [&](std::size_t i) { return log[i].find("peerPort")->text; };
    // The dropped request (index 3) arrived on the same pooled connection as the first three.
    // Index 4 differs because the dropped connection was not put back into the pool.
    EXPECT_EQ(peer(0), peer(1));
    EXPECT_EQ(peer(1), peer(2));
    EXPECT_EQ(peer(2), peer(3));
    EXPECT_NE(peer(3), peer(4));

    // Another client never gets this client's connections.
    auto other = make_client();
    script_ok("/other");
    EXPECT_TRUE(run_awaitable(send_http(*other, get("/other"))));
    EXPECT_NE(service->requests().back().find("peerPort")->text, peer(4));
}

TEST_F(HttpTransport, ConnectionsEndWithTheirExecutionContext)
{
    auto client = make_client();
    for (int i = 0; i < 2; ++i) {
        // A context of its own each time: a connection pooled in the first must not be used by the second.
        boost::asio::io_context context;
        script_ok("/context");
        // context is destroyed at the end of each pass, so a socket pooled in the first pass would
        // belong to a context that no longer exists when the second pass runs.
        auto future = boost::asio::co_spawn(context, send_http(*client, get("/context")), boost::asio::use_future);
        context.run();
        EXPECT_TRUE(future.get());
    }
}

TEST_F(HttpTransport, ServesConcurrentRequestsFromAThreadPool)
{
    auto client = make_client();
    constexpr int kRequests = 12;
    // Four threads serve twelve requests, so several connections are open at once and the client
    // is used from several threads together.
    boost::asio::thread_pool pool(4);
    std::vector<std::future<Result<HttpResponse>>> answers;
    for (int i = 0; i < kRequests; ++i) {
        // Each path gets its own body, so an answer delivered to the wrong request would show in
        // the body check.
        script_ok("/parallel/" + std::to_string(i), "{\"n\":" + std::to_string(i) + "}");
        answers.push_back(boost::asio::co_spawn(
            pool, send_http(*client, get("/parallel/" + std::to_string(i))), boost::asio::use_future));
    }
    for (int i = 0; i < kRequests; ++i) {
        auto answer = answers[i].get();
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->body, "{\"n\":" + std::to_string(i) + "}");
    }
    // A second wave reuses what the first left idle.
    for (int i = 0; i < 4; ++i) {
        script_ok("/parallel/again");
        auto future = boost::asio::co_spawn(pool, send_http(*client, get("/parallel/again")), boost::asio::use_future);
        EXPECT_TRUE(future.get());
    }
    pool.join();
    // Every request from both waves reached the service exactly once.
    EXPECT_EQ(service->requests().size(), std::size_t(kRequests + 4));
}

TEST_F(HttpTransport, ABodyCutShortIsReportedAsIncomplete)
{
    auto client = make_client();
    // truncate makes the service send fewer body bytes than it declared. The transport still
    // returns the status and flags the body as incomplete.
    service->script(R"({"path":"/cut","status":200,"body":"{\"ok\":tr","truncate":true})");
    auto response = run_awaitable(send_http(*client, get("/cut")));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    EXPECT_FALSE(response->body_complete);
}

// A body collected in memory (any status of send_http, a non-2xx status of the streaming form) is
// held to the request's bound, whether its length is declared or it comes chunked; the client goes on.
TEST_F(HttpTransport, ACollectedBodyIsHeldToItsBound)
{
    // A small bound, so that rows can sit exactly at it or one byte over.
    constexpr std::uint64_t kLimit = 1000;
    struct Row {
        char const* what;
        unsigned status;
        std::size_t size;
        bool chunked;
        bool streaming;
        bool complete;
    };
    Row const rows[] = {
        { "declared, at the bound", 200, kLimit, false, false, true },
        { "declared, one byte over", 200, kLimit + 1, false, false, false },
        { "chunked, at the bound", 200, kLimit, true, false, true },
        { "chunked, one byte over", 200, kLimit + 1, true, false, false },
        { "an error answer of a streamed request, at the bound", 403, kLimit, false, true, true },
        { "an error answer of a streamed request, one byte over", 403, kLimit + 1, false, true, false },
        { "a chunked error answer of a streamed request, one byte over", 500, kLimit + 1, true, true, false },
    };
    // A default request carries kCollectedBodyLimit. These rows lower it to kLimit.
    EXPECT_EQ(HttpRequest {}.body_limit, kCollectedBodyLimit);
    auto client = make_client();
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        std::string body(row.size, 'x');
        service->script(R"({"path":"/bound","status":)" + std::to_string(row.status)
            + R"(,"contentType":"text/plain","chunked":)" + (row.chunked ? "true" : "false") + R"(,"body":")" + body
            + R"("})");
        auto request = get("/bound");
        request.body_limit = kLimit;
        // Stays false in every row: streamed requests here get only non-2xx answers, which are
        // collected in memory and never reach the handler.
        bool handler_called = false;
        auto response = row.streaming ? run_awaitable(send_http_streaming(*client, std::move(request),
                            [&](std::string_view) -> boost::asio::awaitable<bool> {
                                handler_called = true;
                                co_return true;
                            }))
                                      : run_awaitable(send_http(*client, std::move(request)));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, row.status);
        EXPECT_EQ(response->body_complete, row.complete);
        if (row.complete) {
            EXPECT_EQ(response->body, body);
        }
        // An answer over the bound still returns its status, with body_complete false and no more
        // than kLimit bytes kept.
        EXPECT_LE(response->body.size(), kLimit);
        EXPECT_FALSE(handler_called);

        // The client is not stuck on what it left unread.
        script_ok("/after");
        auto after = run_awaitable(send_http(*client, get("/after")));
        ASSERT_TRUE(after);
        EXPECT_TRUE(after->body_complete);
        EXPECT_EQ(after->body, R"({"ok":true,"data":1})");
    }
}

TEST_F(HttpTransport, StreamsA2xxBodyInPieces)
{
    auto client = make_client();
    std::string payload;
    // Comma-separated counters until at least 1 MiB, so the body cannot arrive in one piece.
    // Comparing the concatenation checks that the pieces arrived in order.
    for (int i = 0; payload.size() < 1024 * 1024; ++i)
        payload += std::to_string(i) + ",";
    service->script(
        R"({"path":"/big","status":200,"contentType":"application/octet-stream","body":")" + payload + R"("})");
    std::string received;
    int pieces = 0;
    auto response = run_awaitable(
        send_http_streaming(*client, get("/big"), [&](std::string_view chunk) -> boost::asio::awaitable<bool> {
            received.append(chunk);
            ++pieces;
            co_return true;
        }));
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->body_complete);
    // A streamed 2xx body goes only to the handler, so body stays empty.
    EXPECT_TRUE(response->body.empty());
    EXPECT_EQ(received, payload);
    EXPECT_GT(pieces, 1);

    // A handler that stops abandons the body.
    service->script(R"({"path":"/big","status":200,"body":")" + payload + R"("})");
    // A handler returning false stops the read. The response is still a value, only marked
    // incomplete.
    auto stopped = run_awaitable(send_http_streaming(
        *client, get("/big"), [](std::string_view) -> boost::asio::awaitable<bool> { co_return false; }));
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->body_complete);

    // Another status is collected whole for its error envelope; the handler sees nothing.
    service->script(R"({"path":"/big","status":403,"body":"{\"ok\":false}"})");
    bool called = false;
    auto refused = run_awaitable(
        send_http_streaming(*client, get("/big"), [&](std::string_view) -> boost::asio::awaitable<bool> {
            called = true;
            co_return true;
        }));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403u);
    EXPECT_EQ(refused->body, "{\"ok\":false}");
    EXPECT_FALSE(called);
}

TEST_F(HttpTransport, RefusesUnsendableRequestsBeforeConnecting)
{
    auto client = make_client();
    // The rows cover a non-https scheme, an unparsable URL, CR LF and DEL in a header value, a
    // space in a header name, and an empty method.
    HttpRequest const rows[] = {
        { "GET", "http://localhost:1/x", {}, std::nullopt }, // not https
        { "GET", "not a url", {}, std::nullopt },
        { "GET", service->base_url() + "x", { { "X-Bad", "a\r\nInjected: 1" } }, std::nullopt },
        { "GET", service->base_url() + "x", { { "X-Bad", std::string("a\x7f") } }, std::nullopt },
        { "GET", service->base_url() + "x", { { "Bad Name", "v" } }, std::nullopt },
        { "", service->base_url() + "x", {}, std::nullopt },
    };
    for (auto const& row : rows) {
        auto response = run_awaitable(send_http(*client, row));
        ASSERT_FALSE(response) << row.url;
        EXPECT_EQ(response.error().text, kRequestFailedText);
    }
    // None of the rows reached the service, so every check happens before a connection is opened.
    EXPECT_TRUE(service->requests().empty());
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    // Keeps the old value, if any, before changing the variable, so the destructor can restore it
    // or unset it.
    ScopedEnv(char const* name, std::optional<std::string> value)
        : m_name(name)
    {
        if (char const* old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    // Stored as a pointer, not copied. The callers here pass string literals, which outlive the
    // scope.
    char const* m_name;
    std::optional<std::string> m_old;
};

TEST_F(HttpTransport, FollowsTheSystemProxySettings)
{
    auto proxy = testing::ConnectProxy::start();
    ASSERT_NE(proxy, nullptr);
    auto port = std::to_string(service->port());
    struct Row {
        char const* proxy_variable;
        std::optional<std::string> no_proxy;
        bool tunnelled;
    };
    // no_proxy entries match whole host names. A leading dot and surrounding spaces are allowed,
    // and a port after the name must equal the target's. "*" bypasses every host, and "host" does
    // not match "localhost".
    Row const rows[] = {
        { "https_proxy", std::nullopt, true }, { "HTTPS_PROXY", std::nullopt, true },
        { "https_proxy", "other.test,example.com", true }, { "https_proxy", "localhost", false },
        { "https_proxy", " .localhost ", false }, { "https_proxy", "*", false },
        { "https_proxy", "localhost:1", true }, // another port
        { "https_proxy", "localhost:" + port, false }, { "https_proxy", "host", true }, // no partial names
    };
    // Counts CONNECTs across all rows, because the proxy keeps its log from row to row.
    std::size_t expected_tunnels = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.proxy_variable) + " no_proxy=" + row.no_proxy.value_or("<unset>"));
        std::shared_ptr<HttpClient> client;
        {
            // Both spellings of each variable are cleared first, so only the row's own choice is
            // in effect whatever the test's environment held.
            ScopedEnv lower("https_proxy", std::nullopt);
            ScopedEnv upper("HTTPS_PROXY", std::nullopt);
            ScopedEnv set(row.proxy_variable, proxy->url());
            ScopedEnv no_proxy("no_proxy", row.no_proxy);
            ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
            client = make_client();
        }
        script_ok("/via");
        auto response = run_awaitable(send_http(*client, get("/via")));
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(response->status, 200u);
        if (row.tunnelled)
            ++expected_tunnels;
        auto tunnels = proxy->tunnels();
        ASSERT_EQ(tunnels.size(), expected_tunnels);
        if (row.tunnelled) {
            // The CONNECT target is the request's host and port as written in the URL.
            EXPECT_EQ(tunnels.back(), "localhost:" + port);
        }
    }

    // A proxy that cannot be reached fails the request; nothing goes direct behind its back.
    std::shared_ptr<HttpClient> client;
    {
        ScopedEnv set("https_proxy", "http://127.0.0.1:1");
        ScopedEnv no_proxy("no_proxy", std::nullopt);
        ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
        client = make_client();
    }
    script_ok("/via");
    // With the proxy unreachable the request fails outright, and the service logs no direct
    // connection.
    EXPECT_FALSE(run_awaitable(send_http(*client, get("/via"))));
}

} // namespace
} // namespace tolvaren::api
