// Every TLS client of the program against the stand-in service over real TLS on loopback: the sign-in
// and signed requests of the API client, the realtime WebSocket and the updater's transfer each refuse a
// certificate for another host name, an expired one and a self-signed one outside their trust set,
// send SNI in every handshake, and never open a connection for a plain-HTTP address.
#include "api/api_client.h"
#include "api/login.h"
#include "api/session.h"
#include "api/signing.h"
#include "realtime/details/websocket.h"
#include "realtime/envelope.h"
#include "shell/setup.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "updater/details/transfer.h"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

namespace tolvaren {
namespace {

using testing::run_awaitable;
using testing::StandInService;

constexpr char kSessionId[] = "tls-check-session";
constexpr char kInstanceId[] = "tolv-client-6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";

// What one client did with one server: connected (and got what it asked for), or the text of its refusal.
struct Outcome {
    bool connected { false };
    std::string refusal;
};

Outcome connected()
{
    return { true, {} };
}
Outcome refused(std::string text)
{
    return { false, std::move(text) };
}

std::string transfer_error_name(updater::details::TransferError error)
{
    using updater::details::TransferError;
    switch (error) {
    case TransferError::NotHttps:
        return "NotHttps";
    case TransferError::Network:
        return "Network";
    default:
        return "other transfer error " + std::to_string(static_cast<int>(error));
    }
}

// A plain TCP port on loopback that counts the connections made to it and closes each at once, so
// that a client which wrongly connects fails fast instead of waiting for an answer.
class CountingListener {
public:
    CountingListener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_fd, 16);
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd poller { m_fd, POLLIN, 0 };
                if (poll(&poller, 1, 50) > 0) {
                    int client = accept(m_fd, nullptr, nullptr);
                    if (client >= 0) {
                        ++m_connections;
                        close(client);
                    }
                }
            }
        });
    }
    ~CountingListener()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    int port() const { return m_port; }
    int connections() const { return m_connections; }

private:
    int m_fd { -1 };
    int m_port { 0 };
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_connections { 0 };
    std::thread m_thread;
};

class TlsChecks : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        service = StandInService::start().release();
        ASSERT_NE(service, nullptr);
        // The WebSocket trusts the system store: OpenSSL's default file, pointed at the test CA alone.
        cert_dir = new testing::TempDir();
        auto bundle = *cert_dir / "bundle.pem";
        std::ofstream(bundle) << service->ca_pem();
        setenv("SSL_CERT_FILE", bundle.c_str(), 1);
        unsetenv("SSL_CERT_DIR");
        session = std::make_shared<api::Session>();
        session->session_id = kSessionId;
        for (std::size_t i = 0; i < session->signing_key.size(); ++i)
            session->signing_key[i] = static_cast<std::uint8_t>(0xA0 + i);
        session->expires_at = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(2))
                                  .count();
    }
    static void TearDownTestSuite()
    {
        delete service;
        delete cert_dir;
        session.reset();
    }
    void SetUp() override
    {
        ASSERT_NE(service, nullptr);
        service->reset();
        service->add_session(kSessionId, session->signing_key, session->expires_at);
    }

    // An API client as setup builds it, but for `base_url` and with the test CA as its only root.
    static api::ApiClient api_client(std::string base_url)
    {
        auto http = api::build_http_client({ shell::user_agent(), std::chrono::seconds(10), service->ca_pem() });
        EXPECT_TRUE(http);
        return api::ApiClient { std::move(base_url), http ? std::move(*http) : nullptr, kInstanceId };
    }

    static Outcome sign_in(std::string const& base_url)
    {
        auto client = api_client(base_url);
        auto signed_in = run_awaitable(api::login_request("tls-check-key", client));
        return signed_in ? connected() : refused(signed_in.error().text);
    }

    static Outcome signed_request(std::string const& base_url)
    {
        auto client = api_client(base_url);
        api::ApiRequest request { client, *session, "POST", "/api/tls-probe", std::nullopt, std::nullopt, {} };
        auto answer = run_awaitable(api::send_api_request(std::move(request)));
        return answer ? connected() : refused(answer.error().text);
    }

    static Outcome websocket(std::string const& base_url)
    {
        auto client = api_client(base_url);
        auto url = realtime::realtime_url(client);
        if (!url)
            return refused(url.error().text);
        auto socket = run_awaitable(realtime::details::WebSocket::connect(
            boost::asio::make_strand(testing::test_io_context()), std::move(*url)));
        return socket ? connected() : refused(socket.error().text);
    }

    static Outcome update_transfer(std::string const& base_url)
    {
        service->script(R"({"path":"/updates/tls-probe","status":200,"body":"probe","contentType":"text/plain"})");
        updater::details::TransferSettings settings;
        settings.connect_timeout = std::chrono::seconds(10);
        settings.request_deadline = std::chrono::seconds(20);
        settings.trust_pem = service->ca_pem();
        auto answer = updater::details::fetch_to_memory(base_url + "updates/tls-probe", "text/plain", settings);
        if (!answer)
            return refused(transfer_error_name(answer.error()));
        return answer->body == "probe" ? connected() : refused("unexpected body " + answer->body);
    }

    struct ClientKind {
        char const* name;
        Outcome (*run)(std::string const& base_url);
        char const* refusal; // the text a refused connection gives
    };
    static constexpr ClientKind kClients[] = {
        { "sign-in", &TlsChecks::sign_in, api::kLoginConnectFailedText },
        { "signed request", &TlsChecks::signed_request, api::kRequestFailedText },
        { "websocket", &TlsChecks::websocket, realtime::details::kConnectFailedText },
        { "update transfer", &TlsChecks::update_transfer, "Network" },
    };

    static std::vector<std::string> server_names()
    {
        std::vector<std::string> names;
        auto log = service->control("GET", "/control/tls");
        for (auto const& name : log.find("serverNames")->elements)
            names.push_back(name.is_null() ? "<none>" : name.text);
        return names;
    }

    static StandInService* service;
    static testing::TempDir* cert_dir;
    static std::shared_ptr<api::Session> session;
};

StandInService* TlsChecks::service = nullptr;
testing::TempDir* TlsChecks::cert_dir = nullptr;
std::shared_ptr<api::Session> TlsChecks::session;

TEST_F(TlsChecks, EachClientAcceptsOnlyAValidCertificateForItsHostAndSendsSni)
{
    struct Row {
        char const* certificate;
        bool accepted;
    };
    Row const rows[] = {
        { "valid", true }, // shows that each client does get through when nothing is wrong
        { "otherHost", false }, // issued by the trusted CA, for another host name only
        { "expired", false }, // issued by the trusted CA for the right names, ended yesterday
        { "selfSigned", false }, // the right names, signed by a key no trust set holds
    };
    for (auto const& row : rows) {
        for (auto const& client : kClients) {
            SCOPED_TRACE(std::string(row.certificate) + " / " + client.name);
            service->reset();
            service->control(
                "POST", "/control/settings", std::string(R"({"tlsCertificate":")") + row.certificate + "\"}");
            auto outcome = client.run(service->base_url());
            EXPECT_EQ(outcome.connected, row.accepted) << outcome.refusal;
            if (!row.accepted) {
                EXPECT_EQ(outcome.refusal, client.refusal);
                // Refused during the handshake: not one request reached the server.
                EXPECT_EQ(service->requests().size(), 0u);
            }
            // The host name travels in every handshake, before the certificate is looked at.
            auto names = server_names();
            ASSERT_FALSE(names.empty());
            for (auto const& name : names)
                EXPECT_EQ(name, "localhost");
        }
    }
}

TEST_F(TlsChecks, TheWebSocketTrustsTheSystemStoreAndNotTheApiRoots)
{
    // With the system store emptied of the test CA, the certificate the API client trusts is refused.
    testing::TempDir empty;
    auto bundle = empty / "empty.pem";
    std::ofstream(bundle) << "";
    char const* before = std::getenv("SSL_CERT_FILE");
    std::string saved = before ? before : "";
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    auto outcome = websocket(service->base_url());
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
    EXPECT_FALSE(outcome.connected);
    EXPECT_EQ(outcome.refusal, realtime::details::kConnectFailedText);
    EXPECT_TRUE(signed_request(service->base_url()).connected);
}

TEST_F(TlsChecks, APlainHttpAddressIsRefusedWithoutConnecting)
{
    CountingListener plain;
    auto base_url = "http://localhost:" + std::to_string(plain.port()) + "/";
    struct Row {
        char const* client;
        Outcome outcome;
        std::string refusal;
    };
    Row const rows[] = {
        { "sign-in", sign_in(base_url), api::kLoginConnectFailedText },
        { "signed request", signed_request(base_url), api::kRequestFailedText },
        { "websocket", websocket(base_url), realtime::details::kConnectFailedText },
        { "update transfer", update_transfer(base_url), "NotHttps" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.client);
        EXPECT_FALSE(row.outcome.connected);
        EXPECT_EQ(row.outcome.refusal, row.refusal);
    }
    EXPECT_EQ(plain.connections(), 0);
    // The built-in setting itself is refused at setup before any client exists.
    auto checked = shell::check_service_base_url(base_url);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, "正式客户端必须使用 HTTPS 服务配置");
}

} // namespace
} // namespace tolvaren
