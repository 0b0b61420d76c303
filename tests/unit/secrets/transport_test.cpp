// A login answer read off the wire: the transport's read buffer and the body it builds hold the
// backend key in the clear, and both are wiped when they let go of it — on growth while a chunked body
// arrives, and when the connection and its buffer are finally released.
#include "api/http_client.h"
#include "support/service.h"
#include "unit/secrets/freed_memory.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/wipe.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tolvaren {
namespace {

using testing::FreedMemoryWatch;

// 64 characters: long enough to live in blocks of its own, short enough to arrive across chunks.
std::string const kBackendText
    = util::base64_encode(std::string_view("a backend key sent in the clear, 48 bytes long.."));

std::string login_answer()
{
    return R"({"ok":true,"data":{"sessionId":"transport-wipe-0001","expireAt":1900000000000,"kBackend":")"
        + kBackendText + R"("}})";
}

TEST(TransportWipe, AnAnswerCarryingASecretLeavesNoCopyInReleasedMemory)
{
    auto service = testing::StandInService::start();
    ASSERT_NE(service, nullptr);
    struct Row {
        char const* what;
        bool chunked;
    };
    for (auto const& row : { Row { "one answer with its length", false }, Row { "a chunked answer", true } }) {
        SCOPED_TRACE(row.what);
        service->reset();
        service->script(std::string(R"({"path":"/api/auth/login","status":200,"chunked":)")
            + (row.chunked ? "true" : "false") + R"(,"body":)" + util::json::quoted(login_answer()) + "}");
        auto client = api::build_http_client({ "Tolvaren-Client/0.1.4", std::chrono::seconds(10), service->ca_pem() });
        ASSERT_TRUE(client) << client.error().text;
        api::HttpRequest request { "POST", service->base_url() + "api/auth/login", {}, std::string("{}") };

        // Made outside the watch. A chunked body is held in pieces, so a piece of the key counts too.
        std::vector<std::string> const patterns { kBackendText, kBackendText.substr(24, 16) };
        FreedMemoryWatch watch(patterns);
        {
            // A context of its own: its end closes the pooled connection inside the watch.
            boost::asio::io_context context;
            auto future
                = boost::asio::co_spawn(context, api::send_http(**client, std::move(request)), boost::asio::use_future);
            context.run();
            auto response = future.get();
            ASSERT_TRUE(response) << response.error().text;
            EXPECT_NE(response->body.find(kBackendText), std::string::npos); // the secret did arrive
            util::wipe_string(response->body); // the caller's own copy, as the login wipes it
        }
        client->reset();
        EXPECT_GT(watch.blocks(), 0);
        EXPECT_EQ(watch.hits(), 0);
    }
}

} // namespace
} // namespace tolvaren
