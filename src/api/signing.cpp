/*
 * Builds and sends signed service requests. build_signed_request checks the path, writes the
 * optional JSON body once with its keys sorted, takes a fresh timestamp and nonce, and signs the
 * canonical string (method, path, ts, nonce, body hash, version) with the session's key. It then
 * lays out the URL, the unsigned query and the X-Qab- headers. send_api_request runs this, sends
 * the request through the client's HTTP connection and reads the envelope; fetch_job_detail is one
 * such GET.
 */
#include "api/signing.h"

#include "api/envelope.h"
#include "platform/random.h"
#include "util/ascii.h"
#include "util/encoding.h"
#include "util/text.h"
#include "util/url.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>

namespace tolvaren::api {

namespace json = util::json;

namespace {

std::string sha256_hex(std::string_view bytes)
{
    // SHA-256 gives 32 bytes and so 64 hex digits; an empty body is hashed too, so a request
    // without a body still signs a fixed hash line.
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest {};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return util::hex_encode(digest);
}

// A document that cannot be written as JSON text: broken UTF-8 in a string or key, or a number
// whose stored text is not a JSON number.
bool writable(json::Value const& value)
{
    switch (value.kind) {
    case json::Kind::Null:
    case json::Kind::Bool:
        return true;
    case json::Kind::Number:
        // A number is kept as text, so it is checked by parsing that text again; text such as "1e"
        // fails and makes the whole document unwritable.
        return json::parse(value.text).has_value();
    case json::Kind::String:
        return util::is_valid_utf8(value.text);
    case json::Kind::Array:
        for (auto const& element : value.elements)
            if (!writable(element))
                return false;
        return true;
    case json::Kind::Object:
        for (auto const& member : value.members)
            if (!util::is_valid_utf8(member.key) || !writable(member.value))
                return false;
        return true;
    }
    // Reached only for a kind value outside the cases listed above.
    return false;
}

// The URL standard's path percent-encode set: C0 controls, space, DEL and non-ASCII, and
// " # < > ? ` { }.
bool in_path_encode_set(unsigned char c)
{
    // Every byte from 0x7f up is encoded, so a non-ASCII character is encoded byte by byte: "é"
    // (C3 A9) becomes "%C3%A9".
    if (c <= 0x20 || c >= 0x7f)
        return true;
    switch (c) {
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
        return true;
    default:
        return false;
    }
}

// The path state of the URL standard for a special scheme, given a path that begins with "/":
// "\" separates like "/", "." and ".." segments are resolved, and each segment is percent-encoded.
std::string serialise_url_path(std::string_view path)
{
    std::vector<std::string> segments;
    // Starts past the leading "/", which both callers require before calling.
    std::size_t start = 1;
    while (true) {
        std::size_t end = start;
        while (end < path.size() && path[end] != '/' && path[end] != '\\')
            ++end;
        std::string_view segment = path.substr(start, end - start);
        bool last = end >= path.size();
        // For "/a/b/../c", ".." pops "b" and gives "/a/c". A final ".." or "." pushes an empty
        // segment, so "/a/b/.." gives "/a/" with the trailing slash kept.
        if (util::is_double_dot_segment(segment)) {
            if (!segments.empty())
                segments.pop_back();
            if (last)
                segments.emplace_back();
        } else if (util::is_single_dot_segment(segment)) {
            if (last)
                segments.emplace_back();
        } else {
            std::string encoded;
            for (char c : segment) {
                auto byte = static_cast<unsigned char>(c);
                if (in_path_encode_set(byte)) {
                    encoded.push_back('%');
                    // The high nibble, then the low one: a space (0x20) becomes "%20".
                    encoded.push_back(util::kUpperHexDigits[byte >> 4]);
                    encoded.push_back(util::kUpperHexDigits[byte & 0x0f]);
                } else {
                    encoded.push_back(c);
                }
            }
            segments.push_back(std::move(encoded));
        }
        if (last)
            break;
        start = end + 1;
    }
    std::string out;
    for (auto const& segment : segments) {
        out.push_back('/');
        out.append(segment);
    }
    return out.empty() ? "/" : out;
}

void set_header(std::vector<HttpHeader>& headers, HttpHeader header)
{
    // The first header whose name matches without regard to case is replaced in place, so it keeps
    // its position; later duplicates are erased; with no match, the header is appended.
    bool replaced = false;
    for (auto it = headers.begin(); it != headers.end();) {
        if (!util::ascii_iequals(it->name, header.name)) {
            ++it;
        } else if (!replaced) {
            *it = header;
            replaced = true;
            ++it;
        } else {
            it = headers.erase(it);
        }
    }
    if (!replaced)
        headers.push_back(std::move(header));
}

} // namespace

TimestampNonce new_timestamp_nonce()
{
    auto seconds
        = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::array<std::uint8_t, 16> random {};
    platform::fill_random(random.data(), random.size());
    return TimestampNonce { std::to_string(seconds), util::hex_encode(random) };
}

std::string signing_string(CanonicalRequest const& request)
{
    std::string out;
    // The 64 is room for the hex body hash and the 5 is room for the line feeds.
    out.reserve(request.method.size() + request.path.size() + request.ts.size() + request.nonce.size() + 64
        + request.version.size() + 5);
    for (char c : request.method)
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    out.push_back('\n');
    out.append(request.path);
    out.push_back('\n');
    out.append(request.ts);
    out.push_back('\n');
    out.append(request.nonce);
    out.push_back('\n');
    out.append(sha256_hex(request.body));
    out.push_back('\n');
    out.append(request.version);
    return out;
}

std::string sign_request(std::span<std::uint8_t const, 32> key, CanonicalRequest const& request)
{
    auto text = signing_string(request);
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac {};
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<unsigned char const*>(text.data()),
        text.size(), mac.data(), &size);
    // For SHA-256, size is 32, so the signature is 64 lower-case hex digits.
    return util::hex_encode(std::span<std::uint8_t const>(mac.data(), size));
}

Result<std::string> api_url(ApiClient const& client, std::string_view path)
{
    if (path.empty() || path.front() != '/')
        return fail(kRequestPathInvalidText);
    // The base URL is an origin with the root path: everything before that "/" is kept.
    std::string_view base = client.base_url;
    auto scheme_end = base.find("://");
    auto path_start = scheme_end == std::string_view::npos ? std::string_view::npos : base.find('/', scheme_end + 3);
    std::string out(base.substr(0, path_start));
    out.append(serialise_url_path(path));
    return out;
}

Result<HttpRequest> build_signed_request(ApiRequest const& request)
{
    // A "?" is refused because the query is added separately after signing and the signed path
    // must not carry it.
    if (request.path.empty() || request.path.front() != '/' || request.path.find('?') != std::string::npos)
        return fail(kRequestPathInvalidText);

    std::string body;
    if (request.body) {
        // Checked first, so a document that cannot be written fails with the build text before
        // anything is hashed or signed.
        if (!writable(*request.body))
            return fail(kRequestBuildFailedText);
        body.reserve(128);
        // With sorted keys the bytes are the same for equal documents, and the same string is both
        // hashed into the signature and sent.
        body.append(json::write(*request.body, json::KeyOrder::Ascending));
    }

    // A new timestamp and nonce on every build, so a request built again never reuses a nonce.
    auto stamp = new_timestamp_nonce();
    CanonicalRequest canonical { request.method, request.path, stamp.ts, stamp.nonce, body, kClientVersion };
    // The raw path is signed; the URL below carries its dot-resolved, percent-encoded form, which
    // can differ for paths holding spaces or "..".
    auto signature = sign_request(request.session.signing_key, canonical);

    auto url = TRY(api_url(request.client, request.path));
    // Query pairs are form-encoded in the order given and stay outside the signature.
    if (request.query) {
        url.push_back('?');
        bool first = true;
        for (auto const& [key, value] : *request.query) {
            if (!first)
                url.push_back('&');
            first = false;
            url.append(util::form_urlencoded_encode(key));
            url.push_back('=');
            url.append(util::form_urlencoded_encode(value));
        }
    }

    HttpRequest http;
    http.method = request.method;
    http.url = std::move(url);
    http.headers = {
        { "X-Qab-Hwid", request.client.client_instance_id },
        { "X-Qab-Ts", stamp.ts },
        { "X-Qab-Nonce", stamp.nonce },
        { "X-Qab-Sig", std::move(signature) },
        { "X-Qab-Ver", kClientVersion },
        { "X-Qab-Session", request.session.session_id },
    };
    // Content-Type is sent only when a body was written.
    if (!body.empty()) {
        http.headers.push_back({ "Content-Type", "application/json" });
        http.body = std::move(body);
    }
    // Applied last, so an extra header can replace any of the X-Qab- headers above, the signature
    // included.
    for (auto const& header : request.extra_headers)
        set_header(http.headers, header);
    return http;
}

boost::asio::awaitable<Result<json::Value>> send_api_request(ApiRequest request)
{
    auto http = CO_TRY(build_signed_request(request));
    auto response = co_await send_http(*request.client.http, std::move(http));
    // Only a missing response becomes kRequestFailedText; a response with any status goes on to
    // read_api_response.
    if (!response)
        co_return fail(kRequestFailedText);
    co_return read_api_response<json::Value>(*response, read_any_data);
}

boost::asio::awaitable<Result<json::Value>> fetch_job_detail(
    ApiClient const& client, Session const& session, std::string job_id)
{
    // The id is joined unchanged, so a "/" or ".." inside it is resolved in the URL but signed as
    // raw text.
    ApiRequest request { client, session, "GET", "/api/collection-jobs/" + job_id, std::nullopt, std::nullopt, {} };
    auto result = co_await send_api_request(std::move(request));
    co_return result;
}

} // namespace tolvaren::api
