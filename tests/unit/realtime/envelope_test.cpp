/*
 * Tests the realtime envelope codec and the helpers beside it. serialize_envelope writes members
 * in a fixed order, leaves out an absent correlationId and seq, sorts payload keys at every depth
 * and stamps sentAt in a UTC form. read_envelope accepts an object or a positional array and
 * rejects wrong types, duplicate keys, trailing text and out-of-range numbers, reporting a
 * protocol mismatch apart from other invalid frames. A ticket response is read through the API
 * response reader and then checked by check_ticket_protocol. realtime_url, uuid_string and
 * json_string are checked last.
 */
#include "realtime/envelope.h"

#include "api/api_client.h"
#include "api/envelope.h"
#include "util/time.h"

#include <gtest/gtest.h>
#include <regex>

namespace tolvaren::realtime {
namespace {

using util::json::Value;

TEST(SerializeEnvelope, WritesDeclarationOrderAndLeavesOutAbsentMembers)
{
    auto payload = Value::object({ { "zeta", Value::from_integer(1) }, { "alpha", Value::from_string("a") } });
    // The two nullopts are correlationId and seq; the regex requires both to be missing from the
    // text, and the payload keys come out sorted ("alpha" before "zeta") although they were
    // inserted the other way round.
    auto text = serialize_envelope("PING", "m-1", std::nullopt, std::nullopt, payload);
    ASSERT_TRUE(text);
    std::regex shape(
        R"(^\{"protocol":1,"type":"PING","messageId":"m-1","sentAt":"[^"]+","payload":\{"alpha":"a","zeta":1\}\}$)");
    EXPECT_TRUE(std::regex_match(*text, shape)) << *text;

    // When both are given they sit between messageId and sentAt, and a negative seq is written as
    // it is.
    auto full = serialize_envelope("JOB_EVENT_ACK", "m-2", "c-9", -7, Value::object());
    ASSERT_TRUE(full);
    std::regex full_shape(
        R"(^\{"protocol":1,"type":"JOB_EVENT_ACK","messageId":"m-2","correlationId":"c-9","seq":-7,"sentAt":"[^"]+","payload":\{\}\}$)");
    EXPECT_TRUE(std::regex_match(*full, full_shape)) << *full;
}

TEST(SerializeEnvelope, SortsNestedPayloadKeysAndUsesTheClientTimeForm)
{
    auto inner = Value::object({ { "b", Value::from_integer(2) }, { "a", Value::from_integer(1) } });
    auto payload = Value::object({ { "jobCursors", Value::array({ inner }) } });
    auto text = serialize_envelope("HELLO", "m", std::nullopt, std::nullopt, payload);
    ASSERT_TRUE(text);
    // Sorting reaches objects nested inside arrays: the inner {"b","a"} is written as a then b.
    EXPECT_NE(text->find(R"("payload":{"jobCursors":[{"a":1,"b":2}]})"), std::string::npos) << *text;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(*text, match, std::regex(R"re("sentAt":"([^"]+)")re")));
    // sentAt must be UTC with a "+00:00" offset rather than "Z", and any fractional seconds must
    // have 3, 6 or 9 digits.
    EXPECT_TRUE(std::regex_match(
        match[1].str(), std::regex(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00$)")))
        << match[1].str();
}

TEST(ReadEnvelope, AppliesTheStrictRecordRules)
{
    struct Row {
        std::string text;
        std::optional<std::string_view> error; // nullopt: accepted
    };
    // Every row changes one thing from ok, so a rejection points at that one member.
    constexpr char kBase[] = R"("type":"T","messageId":"m","sentAt":"s","payload":{})";
    std::string ok = std::string(R"({"protocol":1,)") + kBase + "}";
    // Accepted rows show that surrounding whitespace, a null or non-object payload, unknown
    // members and a null seq all pass, and that a seven-element array in declaration order is read
    // too. Only protocol 0 or 2 gives the mismatch text; a missing, string, 1.0 or
    // larger-than-int32 protocol is an invalid frame, as are a duplicated key, a missing payload,
    // trailing text, a seq just past the int64 maximum and a six-element array.
    Row const rows[] = {
        { ok, std::nullopt },
        { "  " + ok + "\n", std::nullopt },
        { R"({"protocol":1,"type":"T","messageId":"m","sentAt":"s","payload":null})", std::nullopt },
        { R"({"protocol":1,"type":"T","messageId":"m","sentAt":"s","payload":1,"extra":[1,{"x":2}],"seq":null})",
            std::nullopt },
        { R"([1,"T","m",null,5,"s",{"a":1}])", std::nullopt },
        { R"({"protocol":2,"type":"T","messageId":"m","sentAt":"s","payload":{}})", kProtocolMismatchText },
        { R"({"protocol":0,"type":"T","messageId":"m","sentAt":"s","payload":{}})", kProtocolMismatchText },
        { R"({"type":"T","messageId":"m","sentAt":"s","payload":{}})", kInvalidFrameText },
        { R"({"protocol":"1","type":"T","messageId":"m","sentAt":"s","payload":{}})", kInvalidFrameText },
        { R"({"protocol":1.0,"type":"T","messageId":"m","sentAt":"s","payload":{}})", kInvalidFrameText },
        { R"({"protocol":2147483648,"type":"T","messageId":"m","sentAt":"s","payload":{}})", kInvalidFrameText },
        { R"({"protocol":1,"type":"T","messageId":"m","sentAt":"s"})", kInvalidFrameText },
        { R"({"protocol":1,"protocol":1,"type":"T","messageId":"m","sentAt":"s","payload":{}})", kInvalidFrameText },
        { R"({"protocol":1,"type":null,"messageId":"m","sentAt":"s","payload":{}})", kInvalidFrameText },
        { R"({"protocol":1,"type":"T","messageId":7,"sentAt":"s","payload":{}})", kInvalidFrameText },
        { R"({"protocol":1,"type":"T","messageId":"m","sentAt":"s","payload":{},"seq":1.5})", kInvalidFrameText },
        { R"({"protocol":1,"type":"T","messageId":"m","sentAt":"s","payload":{},"correlationId":3})",
            kInvalidFrameText },
        { R"({"protocol":1,"type":"T","messageId":"m","sentAt":"s","payload":{},"seq":9223372036854775808})",
            kInvalidFrameText },
        { ok + "x", kInvalidFrameText },
        { "", kInvalidFrameText },
        { R"([1,"T","m",null,5,"s"])", kInvalidFrameText },
        { "[]", kInvalidFrameText },
        { "\"text\"", kInvalidFrameText },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        auto read = read_envelope(row.text);
        // A row with no error must parse; otherwise both the failure and its exact text are
        // checked.
        if (!row.error) {
            EXPECT_TRUE(read) << read.error().text;
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().text, *row.error);
        }
    }
}

TEST(ReadEnvelope, KeepsOptionalMembersAndThePayload)
{
    // Members in reverse order still read, and seq accepts exactly the int64 minimum.
    auto read = read_envelope(
        R"({"payload":{"jobId":"j"},"seq":-9223372036854775808,"correlationId":"c","sentAt":"x","messageId":"m","type":"JOB_PROGRESS","protocol":1})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->type, "JOB_PROGRESS");
    EXPECT_EQ(read->messageId, "m");
    EXPECT_EQ(read->correlationId, "c");
    EXPECT_EQ(read->seq, std::numeric_limits<std::int64_t>::min());
    ASSERT_TRUE(read->payload.is_object());
    EXPECT_EQ(read->payload.find("jobId")->text, "j");

    // A null seq reads the same as an absent one, and a null payload is kept as null.
    auto bare = read_envelope(R"({"protocol":1,"type":"T","messageId":"m","sentAt":"s","payload":null,"seq":null})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->seq);
    EXPECT_FALSE(bare->correlationId);
    EXPECT_TRUE(bare->payload.is_null());
}

TEST(ConnectionTicket, ReadsRecordAndChecksTheProtocol)
{
    struct Row {
        std::string_view body;
        std::optional<std::string_view> error; // nullopt: a ticket "t" of protocol 1
    };
    // data may be an object in any key order with extra members, or a two-element array. Only
    // protocolVersion 2 gets past parsing and fails in check_ticket_protocol; null data, a missing
    // ticket, a string version, a duplicated key and a bare string fail in parsing with their own
    // texts.
    Row const rows[] = {
        { R"({"ok":true,"data":{"ticket":"t","protocolVersion":1}})", std::nullopt },
        { R"({"ok":true,"data":{"protocolVersion":1,"ticket":"t","other":true}})", std::nullopt },
        { R"({"ok":true,"data":["t",1]})", std::nullopt },
        { R"({"ok":true,"data":{"ticket":"t","protocolVersion":2}})", "实时通道协议版本不兼容" },
        { R"({"ok":true,"data":null})", "服务响应缺少数据" },
        { R"({"ok":true,"data":{"protocolVersion":1}})", "服务响应格式无效" },
        { R"({"ok":true,"data":{"ticket":"t","protocolVersion":"1"}})", "服务响应格式无效" },
        { R"({"ok":true,"data":{"ticket":"t","protocolVersion":1,"ticket":"u"}})", "服务响应格式无效" },
        { R"({"ok":true,"data":"t"})", "服务响应格式无效" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.body);
        api::HttpResponse response;
        response.status = 200;
        response.body = std::string(row.body);
        response.body_complete = true;
        auto ticket = api::read_api_response<ConnectionTicket>(response, parse_connection_ticket);
        // A parse failure is carried into checked, so both stages are compared against one
        // expected text.
        Result<void> checked = ticket ? check_ticket_protocol(*ticket) : Result<void>(fail(ticket.error()));
        if (!row.error) {
            ASSERT_TRUE(checked) << checked.error().text;
            EXPECT_EQ(ticket->ticket, "t");
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().text, *row.error);
        }
    }
}

TEST(RealtimeUrl, ChangesSchemeAndPathOnly)
{
    struct Row {
        std::string_view base;
        std::optional<std::string_view> url;
    };
    // Only the scheme changes (https to wss, http to ws) and the path becomes /ws/collection;
    // host, port and a bracketed IPv6 address are kept. Another scheme, a non-URL and an empty
    // base all fail with the same text.
    Row const rows[] = {
        { "https://api.example.com/", "wss://api.example.com/ws/collection" },
        { "https://localhost:47443/", "wss://localhost:47443/ws/collection" },
        { "http://127.0.0.1:8080/", "ws://127.0.0.1:8080/ws/collection" },
        { "https://[::1]:9/", "wss://[::1]:9/ws/collection" },
        { "ftp://example.com/", std::nullopt },
        { "HTTPS-not-a-url", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.base);
        api::ApiClient client;
        client.base_url = std::string(row.base);
        auto url = realtime_url(client);
        if (row.url) {
            ASSERT_TRUE(url) << url.error().text;
            EXPECT_EQ(*url, *row.url);
        } else {
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error().text, "客户端服务配置无效");
        }
    }
}

TEST(UuidString, IsFreshVersionFourLowerCase)
{
    // Lowercase hex only, with version digit 4 and a variant digit of 8, 9, a or b.
    std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    auto a = uuid_string();
    auto b = uuid_string();
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    EXPECT_TRUE(std::regex_match(b, shape)) << b;
    // Two calls giving different values shows each call makes a fresh one.
    EXPECT_NE(a, b);
    // json_string keeps an embedded quote, and writing it escapes that quote.
    EXPECT_EQ(util::json::write(json_string("a\"b")), "\"a\\\"b\"");
}

} // namespace
} // namespace tolvaren::realtime
