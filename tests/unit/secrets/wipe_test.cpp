// The memory that held a secret is overwritten before it is given back: the wipe helpers, the session
// and its device secret, and the reading of a login answer that carries a backend key in the clear.
// Each block released through operator delete is searched for the secret just before it is freed.
#include "api/envelope.h"
#include "api/login.h"
#include "api/session.h"
#include "unit/secrets/freed_memory.h"
#include "util/encoding.h"
#include "util/wipe.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tolvaren {
namespace {

using testing::FreedMemoryWatch;

std::string secret_bytes(std::uint8_t seed)
{
    std::string bytes(32, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(seed + i * 37);
    return bytes;
}

std::string const kSecret = secret_bytes(0x5A);
std::string const kOtherSecret = secret_bytes(0xC3);
std::string const kDoubleSecret = kSecret + kSecret;
std::string const kBackendText = util::base64_encode(std::string_view(kSecret)); // 44 characters

api::HttpResponse answer(std::string body)
{
    api::HttpResponse response;
    response.status = 200;
    response.body = std::move(body);
    response.body_complete = true;
    return response;
}

std::string login_answer(std::string const& backend_json_string, std::string const& after = "")
{
    return R"({"ok":true,"data":{"sessionId":"wipe-check-session-0001","expireAt":1900000000000,"kBackend":)"
        + backend_json_string + "}}" + after;
}

// The backend key text with one character written as a JSON escape, so that the parser receives the
// string in pieces and must grow its buffer part-way.
std::string escaped_backend_text()
{
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(kBackendText[20]));
    return "\"" + kBackendText.substr(0, 20) + escape + kBackendText.substr(21) + "\"";
}

// The backend key text with a character outside the alphabet near its end: refused after 30 of its
// 32 bytes were decoded.
std::string outside_alphabet_text()
{
    auto text = kBackendText;
    text[41] = '*';
    return text;
}

// The backend key text whose last data character carries a set bit where a canonical encoder writes
// zeros: refused after all 32 bytes were decoded, the first 31 of them unchanged.
std::string unused_bits_text()
{
    auto text = kBackendText;
    text[42] = 'B'; // 000001: the low four bits of the last byte cleared, then an unused bit set
    return text;
}

// Made before any watch starts: the test's own copies must not count.
std::string const kPlainAnswer = login_answer("\"" + kBackendText + "\"");
std::string const kPiecewiseAnswer = login_answer(escaped_backend_text());
std::string const kTrailingAnswer = login_answer("\"" + kBackendText + "\"", " trailing");
std::string const kOutsideAlphabetAnswer = login_answer("\"" + outside_alphabet_text() + "\"");
std::string const kUnusedBitsAnswer = login_answer("\"" + unused_bits_text() + "\"");

void read_login(std::string const& body)
{
    auto response = answer(body);
    {
        auto data = api::read_login_envelope(response);
        (void)data;
    }
    util::wipe_string(response.body); // the test's own copy, wiped before the watch sees it go
}

// Reads the answer and derives a session from it, which must fail with `expected`.
void derive_refused(std::string const& body, char const* expected)
{
    auto response = answer(body);
    {
        auto data = api::read_login_envelope(response);
        ASSERT_TRUE(data) << data.error().text;
        auto session
            = api::derive_session(std::move(*data), std::make_shared<api::DeviceSecret>(), "wipe****0001", "scope");
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().text, expected);
    }
    util::wipe_string(response.body);
}

TEST(Wipe, ReleasedMemoryNoLongerHoldsTheSecret)
{
    struct Row {
        char const* what;
        std::vector<std::string> patterns;
        std::function<void()> release;
        bool residue; // true only for the control row: an unwiped release must be seen
    };
    Row const rows[] = {
        { "a string released without wiping (control)", { kSecret }, [] { std::string text(kSecret); }, true },
        { "SecretBuffer destroyed", { kSecret }, [] { auto buffer = util::SecretBuffer::copy_of(kSecret); }, false },
        { "SecretBuffer grown past its capacity", { kSecret },
            [] {
                auto buffer = util::SecretBuffer::copy_of(kSecret);
                buffer.append(std::string(200, 'x')); // moves the secret into a larger block
            },
            false },
        { "SecretBuffer replaced by a move", { kSecret },
            [] {
                auto buffer = util::SecretBuffer::copy_of(kSecret);
                buffer = util::SecretBuffer(8);
            },
            false },
        { "SecretBuffer cut down, then destroyed", { kSecret },
            [] {
                auto buffer = util::SecretBuffer::copy_of(kDoubleSecret);
                buffer.resize(4);
            },
            false },
        { "wipe_string", { kSecret },
            [] {
                std::string text(kSecret);
                util::wipe_string(text);
            },
            false },
        { "WipeOnExit", { kSecret },
            [] {
                std::string text(kSecret);
                util::WipeOnExit wipe(text);
            },
            false },
        { "wipe_bytes", { kSecret },
            [] {
                std::vector<std::uint8_t> bytes(kSecret.begin(), kSecret.end());
                util::wipe_bytes(bytes);
            },
            false },
        { "a Session and the last hold on its device secret", { kSecret, kOtherSecret },
            [] {
                auto device = std::make_shared<api::DeviceSecret>();
                std::memcpy(device->bytes.data(), kOtherSecret.data(), 32);
                auto session = std::make_shared<api::Session>();
                session->session_id = "wipe-check-session-0001";
                std::memcpy(session->signing_key.data(), kSecret.data(), 32);
                session->device_secret = std::move(device);
                session.reset();
            },
            false },
        { "a login answer with a plain backend key", { kBackendText, kSecret }, [] { read_login(kPlainAnswer); },
            false },
        { "a login answer whose backend key text arrives in pieces", { kBackendText, kBackendText.substr(0, 20) },
            [] { read_login(kPiecewiseAnswer); }, false },
        { "an unreadable login answer carrying a backend key", { kBackendText }, [] { read_login(kTrailingAnswer); },
            false },
        { "a backend key text refused at a character outside the alphabet", { kSecret.substr(0, 30) },
            [] { derive_refused(kOutsideAlphabetAnswer, api::kLoginKeyDataInvalidText); }, false },
        { "a backend key text refused for its unused bits", { kSecret.substr(0, 31) },
            [] { derive_refused(kUnusedBitsAnswer, api::kLoginKeyDataInvalidText); }, false },
        { "a session derived from a plain backend key", { kBackendText, kSecret },
            [] {
                auto response = answer(kPlainAnswer);
                {
                    auto data = api::read_login_envelope(response);
                    ASSERT_TRUE(data) << data.error().text;
                    auto session = api::derive_session(
                        std::move(*data), std::make_shared<api::DeviceSecret>(), "wipe****0001", "scope");
                    ASSERT_TRUE(session) << session.error().text;
                }
                util::wipe_string(response.body);
            },
            false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        FreedMemoryWatch watch(row.patterns);
        row.release();
        EXPECT_GT(watch.blocks(), 0); // the secret did live in a block of its own
        if (row.residue)
            EXPECT_GT(watch.hits(), 0);
        else
            EXPECT_EQ(watch.hits(), 0);
    }
}

} // namespace
} // namespace tolvaren
