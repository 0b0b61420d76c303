/*
 * Tests signing and request building with no network. The signing string is six lines: method
 * upper-cased, raw path, timestamp, nonce, body digest and version. The signature is a lower-hex
 * HMAC-SHA256 of that string. Other tests check the timestamp/nonce pair, the URL built from the
 * base URL and raw path, form encoding, and build_signed_request. The client carries a null
 * transport because nothing here is sent. The query and the spelling of the method on the wire are
 * shown not to change what is signed.
 */
#include "api/signing.h"
#include "util/url.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tolvaren::api {
namespace {

namespace json = util::json;

// The fifth signing line expected when the request body is empty.
constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Key bytes 0, 1, …, 31, so the expected signature can be reproduced outside this code.
std::array<std::uint8_t, 32> counting_key()
{
    std::array<std::uint8_t, 32> key {};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    return key;
}

TEST(SigningString, HasSixLinesInTheFixedOrder)
{
    struct Row {
        CanonicalRequest request;
        std::string expected;
    };
    Row const rows[] = {
        { { "POST", "/api/x", "1700000000", "00112233445566778899aabbccddeeff", R"({"a":1})" },
            "POST\n/api/x\n1700000000\n00112233445566778899aabbccddeeff\n"
            "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862\n0.1.4" },
        // Lower-case method signed upper; no body signs the digest of empty input.
        { { "get", "/api/collection-jobs", "1", "n", "" },
            std::string("GET\n/api/collection-jobs\n1\nn\n") + kEmptyDigest + "\n0.1.4" },
        // The path is signed raw, space and all.
        { { "Post", "/a b/ü", "2", "m", "" }, std::string("POST\n/a b/ü\n2\nm\n") + kEmptyDigest + "\n0.1.4" },
    };
    // Five newlines mean exactly six lines with no trailing newline. No '\r' means the line breaks
    // are bare LF.
    for (auto const& row : rows) {
        auto text = signing_string(row.request);
        EXPECT_EQ(text, row.expected);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
        EXPECT_EQ(text.find('\r'), std::string::npos);
    }
}

TEST(SignRequest, IsLowerHexHmacSha256OfTheSigningString)
{
    auto key = counting_key();
    CanonicalRequest request { "POST", "/api/x", "1700000000", "00112233445566778899aabbccddeeff", R"({"a":1})" };
    // Computed independently with Python's hmac module.
    EXPECT_EQ(sign_request(key, request), "acb767ca4eb2b1f4f86cebda1002c6bfc418d2a5ede9a71682cd3d8be26778c1");
    // The method is upper-cased inside the signing string, so a lower-case method signs the same.
    // A changed body must change the signature.
    request.method = "post";
    EXPECT_EQ(sign_request(key, request), "acb767ca4eb2b1f4f86cebda1002c6bfc418d2a5ede9a71682cd3d8be26778c1");
    request.body = R"({"a":2})";
    EXPECT_NE(sign_request(key, request), "acb767ca4eb2b1f4f86cebda1002c6bfc418d2a5ede9a71682cd3d8be26778c1");
}

// Both the timestamp format and the nonce's shape and freshness are checked.
TEST(NewTimestampNonce, IsWholeSecondsAndFreshHex)
{
    auto before
        = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto first = new_timestamp_nonce();
    auto second = new_timestamp_nonce();
    EXPECT_GE(std::stoll(first.ts), before);
    // Allows two seconds of slack in case the clock crosses a second boundary between the reads.
    EXPECT_LE(std::stoll(first.ts), before + 2);
    // A round trip through stoll and to_string rejects a sign, leading zeros or a fraction.
    EXPECT_EQ(first.ts, std::to_string(std::stoll(first.ts))); // no sign, zeros or fraction
    // 32 lower-case hex characters; upper-case would fail the find below.
    ASSERT_EQ(first.nonce.size(), 32u);
    EXPECT_EQ(first.nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two back-to-back calls must give different nonces.
    EXPECT_NE(first.nonce, second.nonce);
}

// The base URL ends in '/', yet every expected URL below has a single slash. So api_url replaces
// the base path rather than appending to it.
ApiClient test_client()
{
    return ApiClient { "https://service.test:8443/", nullptr, "tolv-client-1234" };
}

// Space, quote, <, >, backtick, braces, '#' and '?' are percent-encoded, and non-ASCII text
// becomes UTF-8 %XX bytes. '%' is left as is, so existing escapes pass, and so are '|', '[' and
// ']'. Dot segments are resolved, including percent-encoded ones, and '..' above the root stops at
// '/'. A backslash becomes '/'. An empty or relative path is refused.
TEST(ApiUrl, ReplacesThePathByTheUrlRules)
{
    auto client = test_client();
    struct Row {
        std::string_view path;
        std::optional<std::string> url; // nullopt: refused
    };
    Row const rows[] = {
        { "/api/auth/login", "https://service.test:8443/api/auth/login" },
        { "/", "https://service.test:8443/" },
        { "/a b", "https://service.test:8443/a%20b" },
        { "/x/\"<>`{}#?", "https://service.test:8443/x/%22%3C%3E%60%7B%7D%23%3F" },
        { "/job/ü", "https://service.test:8443/job/%C3%BC" },
        { "/a%2Fb|[]", "https://service.test:8443/a%2Fb|[]" }, // "%" and these stay as they are
        { "/a/./b/../c", "https://service.test:8443/a/c" },
        { "/a/%2e%2E/b", "https://service.test:8443/b" },
        { "/a/..", "https://service.test:8443/" },
        { "/a\\b", "https://service.test:8443/a/b" },
        { "", std::nullopt },
        { "api/x", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        auto url = api_url(client, row.path);
        // Presence is compared first so that an unexpected refusal fails here instead of
        // dereferencing an empty result.
        ASSERT_EQ(url.has_value(), row.url.has_value());
        if (url)
            EXPECT_EQ(*url, *row.url);
        else
            EXPECT_EQ(url.error().text, kRequestPathInvalidText);
    }
}

// Only letters, digits and *-._ stay as they are. Space becomes '+', '~' is encoded too, and UTF-8
// bytes become upper-case %XX.
TEST(FormUrlencode, KeepsOnlyTheUnreservedSet)
{
    EXPECT_EQ(util::form_urlencoded_encode("a b&c=d"), "a+b%26c%3Dd");
    EXPECT_EQ(util::form_urlencoded_encode("AZaz09*-._"), "AZaz09*-._");
    EXPECT_EQ(util::form_urlencoded_encode("~+/?%ü"), "%7E%2B%2F%3F%25%C3%BC");
    EXPECT_EQ(util::form_urlencoded_encode(""), "");
}

// Returns the first exact, case-sensitive match. "<absent>" lets a missing header be compared as a
// string.
std::string header_value(HttpRequest const& request, std::string_view name)
{
    for (auto const& header : request.headers)
        if (header.name == name)
            return header.value;
    return "<absent>";
}

Session test_session()
{
    Session session;
    session.session_id = "sess-1";
    session.signing_key = counting_key();
    return session;
}

// Any '?' in the path is refused, even an empty query or a bare '?'.
TEST(BuildSignedRequest, RefusesBadPathsBeforeAnythingElse)
{
    auto client = test_client();
    auto session = test_session();
    for (std::string_view path : { "", "api/x", "/api/x?limit=1", "/api/x?", "?" }) {
        ApiRequest request { client, session, "GET", std::string(path), std::nullopt, std::nullopt, {} };
        auto built = build_signed_request(request);
        ASSERT_FALSE(built) << path;
        EXPECT_EQ(built.error().text, kRequestPathInvalidText);
    }
    // A body that cannot be written as JSON text.
    ApiRequest broken { client, session, "POST", "/api/x", std::nullopt, json::Value::from_string("\xff"), {} };
    auto built = build_signed_request(broken);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text, kRequestBuildFailedText);
}

TEST(BuildSignedRequest, SetsTheHeadersInOrderAndSignsWhatIsSent)
{
    auto client = test_client();
    auto session = test_session();
    // Keys sort bytewise, so "Beta" precedes "alpha" (upper-case before lower-case). Nested
    // objects are sorted too, and the array order and the space inside the string are kept.
    auto body = json::parse(R"({"zeta":1,"alpha":{"b":[true,null],"a":"x y"},"Beta":2})");
    ApiRequest request { client, session, "post", "/api/a b", std::nullopt, *body, {} };
    auto built = build_signed_request(request);
    ASSERT_TRUE(built) << built.error().text;

    // The method goes out as given; only the signing string upper-cases it.
    EXPECT_EQ(built->method, "post");
    EXPECT_EQ(built->url, "https://service.test:8443/api/a%20b");
    ASSERT_TRUE(built->body);
    EXPECT_EQ(*built->body, R"({"Beta":2,"alpha":{"a":"x y","b":[true,null]},"zeta":1})");

    std::vector<std::string> names;
    for (auto const& header : built->headers)
        names.push_back(header.name);
    EXPECT_EQ(names,
        (std::vector<std::string> {
            "X-Qab-Hwid", "X-Qab-Ts", "X-Qab-Nonce", "X-Qab-Sig", "X-Qab-Ver", "X-Qab-Session", "Content-Type" }));
    EXPECT_EQ(header_value(*built, "X-Qab-Hwid"), "tolv-client-1234");
    EXPECT_EQ(header_value(*built, "X-Qab-Ver"), "0.1.4");
    EXPECT_EQ(header_value(*built, "X-Qab-Session"), "sess-1");
    EXPECT_EQ(header_value(*built, "Content-Type"), "application/json");

    auto ts = header_value(*built, "X-Qab-Ts");
    auto nonce = header_value(*built, "X-Qab-Nonce");
    // Signing the upper-cased method, the raw unencoded path and the exact body bytes sent
    // reproduces the header. So the signature covers what actually goes out.
    CanonicalRequest canonical { "POST", "/api/a b", ts, nonce, *built->body };
    EXPECT_EQ(header_value(*built, "X-Qab-Sig"), sign_request(session.signing_key, canonical));
}

TEST(BuildSignedRequest, WithoutBodySignsTheEmptyDigestAndSendsNoContentType)
{
    auto client = test_client();
    auto session = test_session();
    ApiRequest request { client, session, "POST", "/api/auth/logout", std::nullopt, std::nullopt, {} };
    auto built = build_signed_request(request);
    ASSERT_TRUE(built);
    EXPECT_FALSE(built->body);
    EXPECT_EQ(header_value(*built, "Content-Type"), "<absent>");
    // Only the six signing headers remain.
    EXPECT_EQ(built->headers.size(), 6u);
    auto ts = header_value(*built, "X-Qab-Ts");
    auto nonce = header_value(*built, "X-Qab-Nonce");
    CanonicalRequest canonical { "POST", "/api/auth/logout", ts, nonce, "" };
    EXPECT_EQ(header_value(*built, "X-Qab-Sig"), sign_request(session.signing_key, canonical));
}

TEST(BuildSignedRequest, QueryTravelsEncodedAndUnsigned)
{
    auto client = test_client();
    auto session = test_session();
    ApiRequest request { client, session, "GET", "/api/collection-jobs",
        QueryPairs { { "limit", "200" }, { "q", "a b&c=d" } }, std::nullopt, {} };
    auto built = build_signed_request(request);
    ASSERT_TRUE(built);
    // The query follows the path in form encoding, but the signature below uses the bare path.
    EXPECT_EQ(built->url, "https://service.test:8443/api/collection-jobs?limit=200&q=a+b%26c%3Dd");
    // The signature covers the path alone, so another query signs the same string.
    auto ts = header_value(*built, "X-Qab-Ts");
    auto nonce = header_value(*built, "X-Qab-Nonce");
    CanonicalRequest canonical { "GET", "/api/collection-jobs", ts, nonce, "" };
    EXPECT_EQ(header_value(*built, "X-Qab-Sig"), sign_request(session.signing_key, canonical));

    // An empty QueryPairs still yields a bare '?'; only nullopt leaves the query out.
    ApiRequest empty_query { client, session, "GET", "/api/x", QueryPairs {}, std::nullopt, {} };
    EXPECT_EQ(build_signed_request(empty_query)->url, "https://service.test:8443/api/x?");
}

// Extra header names are matched against the built ones without regard to case. "x-qab-session"
// takes over slot 5 with its own spelling and value, and an unmatched header is appended at the
// end.
TEST(BuildSignedRequest, ExtraHeadersComeLastAndReplaceByName)
{
    auto client = test_client();
    auto session = test_session();
    ApiRequest request { client, session, "GET", "/api/pkg", std::nullopt, std::nullopt,
        { { "x-qab-session", "other" }, { "X-Package-Token", "tok" } } };
    auto built = build_signed_request(request);
    ASSERT_TRUE(built);
    ASSERT_EQ(built->headers.size(), 7u);
    EXPECT_EQ(built->headers[5], (HttpHeader { "x-qab-session", "other" })); // in place, once
    EXPECT_EQ(built->headers[6], (HttpHeader { "X-Package-Token", "tok" }));
    // header_value matches case-sensitively, so the original spelling is gone.
    EXPECT_EQ(header_value(*built, "X-Qab-Session"), "<absent>");
}

} // namespace
} // namespace tolvaren::api
