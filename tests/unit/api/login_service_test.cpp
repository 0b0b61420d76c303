// The stand-in service's login check: a login exactly as the client makes it is accepted, one whose
// body, timestamp, key, nonce or header order differs by one byte is refused.
#include "api/login.h"
#include "api/signing.h"
#include "support/service.h"
#include "util/encoding.h"

#include <gtest/gtest.h>

namespace tolvaren::api {
namespace {

using testing::StandInService;

// Each LoginParts gets a fresh timestamp and nonce from new_timestamp_nonce when constructed, so
// every call of signed_parts signs a new nonce.
struct LoginParts {
    std::string key { "sk-service-0123456789" };
    std::string hwid { "tolv-client-5a0f3c1e-8d2b-4f6a-9c3e-1b2d3e4f5a6b" };
    TimestampNonce stamp { new_timestamp_nonce() };
    std::string body;
    std::string signature;
};

LoginParts signed_parts()
{
    LoginParts parts;
    // Any fixed 32 bytes works here; it only supplies the device public key inside the body.
    std::array<std::uint8_t, 32> secret {};
    secret.fill(7);
    parts.body = details::login_body(parts.key, parts.hwid, util::base64_encode(details::x25519_public_key(secret)));
    std::array<std::uint8_t, 32> key {};
    // The request key comes from key, hwid and ts. The signature then covers method, path, ts,
    // nonce and the exact body bytes, so changing any of them breaks it.
    details::login_key(parts.key, parts.hwid, parts.stamp.ts, key);
    parts.signature = sign_request(std::span<std::uint8_t const, 32>(key),
        { "POST", "/api/auth/login", parts.stamp.ts, parts.stamp.nonce, parts.body });
    return parts;
}

HttpRequest request_of(StandInService const& service, LoginParts const& parts)
{
    HttpRequest request;
    request.method = "POST";
    request.url = service.base_url() + "api/auth/login";
    // The order is significant: rows address headers by index (1 key, 3 ts, 4 nonce, 5 signature),
    // and swapping two of them is refused.
    request.headers = {
        { "Content-Type", "application/json" },
        { "X-Qab-Key", parts.key },
        { "X-Qab-Hwid", parts.hwid },
        { "X-Qab-Ts", parts.stamp.ts },
        { "X-Qab-Nonce", parts.stamp.nonce },
        { "X-Qab-Sig", parts.signature },
        { "X-Qab-Ver", "0.1.4" },
    };
    request.body = parts.body;
    return request;
}

TEST(LoginService, AcceptsTheClientsLoginAndRefusesAnyAlteredByteOfIt)
{
    auto service = StandInService::start();
    ASSERT_TRUE(service);
    auto http = build_http_client({ "Tolvaren-Client/0.1.4", std::chrono::seconds(20), service->ca_pem() });
    ASSERT_TRUE(http);

    struct Row {
        std::string_view name;
        void (*alter)(LoginParts&, HttpRequest&);
        bool accepted;
    };
    Row const rows[] = {
        { "as the client sends it", [](LoginParts&, HttpRequest&) {}, true },
        { "body altered", [](LoginParts&, HttpRequest& r) { (*r.body)[r.body->find("windows")] = 'W'; }, false },
        { "key altered in both places",
            [](LoginParts& p, HttpRequest& r) {
                // The key is changed in the body and the header is set to match it, so the two
                // agree. The request is still refused because the signature was made with the
                // original key.
                auto at = r.body->find(p.key);
                (*r.body)[at + 3] = 'X';
                r.headers[1].value = r.body->substr(at, p.key.size());
            },
            false },
        { "timestamp one second off",
            [](LoginParts& p, HttpRequest& r) { r.headers[3].value = std::to_string(std::stoll(p.stamp.ts) - 1); },
            false },
        { "nonce altered",
            [](LoginParts&, HttpRequest& r) { r.headers[4].value[0] = r.headers[4].value[0] == 'a' ? 'b' : 'a'; },
            false },
        { "signature altered",
            [](LoginParts&, HttpRequest& r) { r.headers[5].value[10] = r.headers[5].value[10] == '0' ? '1' : '0'; },
            false },
        { "headers out of order", [](LoginParts&, HttpRequest& r) { std::swap(r.headers[3], r.headers[4]); }, false },
        { "with a session header",
            [](LoginParts&, HttpRequest& r) {
                // A login must not carry a session header, even with everything else intact.
                r.headers.push_back({ "X-Qab-Session", "s" });
            },
            false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto parts = signed_parts();
        auto request = request_of(*service, parts);
        // The alteration runs after the request is built from valid parts, so each row differs
        // from a valid login only in what its lambda touches.
        row.alter(parts, request);
        auto response = testing::run_awaitable(send_http(**http, std::move(request)));
        ASSERT_TRUE(response);
        auto data = read_login_envelope(*response);
        EXPECT_EQ(data.has_value(), row.accepted) << response->body;
        // Every refused row gets the same text as an invalid key, whatever was altered.
        if (!row.accepted && !data) {
            EXPECT_EQ(data.error().text, "Key 无效或签名校验失败");
        }
    }

    // A replayed login (same nonce) is refused too.
    auto parts = signed_parts();
    // Both requests reuse the same parts and therefore the same nonce. The service accepts the
    // first and refuses the second, so it remembers nonces it has seen.
    auto first = testing::run_awaitable(send_http(**http, request_of(*service, parts)));
    auto replay = testing::run_awaitable(send_http(**http, request_of(*service, parts)));
    ASSERT_TRUE(first && replay);
    EXPECT_TRUE(read_login_envelope(*first));
    EXPECT_FALSE(read_login_envelope(*replay));
}

} // namespace
} // namespace tolvaren::api
