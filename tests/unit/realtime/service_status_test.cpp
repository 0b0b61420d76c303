/*
 * Checks, row by row, how parse_service_status turns a JSON value into a shell::ServiceStatus, and
 * how realtime_error_message turns an error body into the text the user sees. Each row pairs a
 * payload with the whole expected result, compared with ==. A row therefore also proves that the
 * members it does not mention keep their defaults.
 */
#include "realtime/service_status.h"

#include <gtest/gtest.h>

namespace tolvaren::realtime {
namespace {

util::json::Value parse(std::string_view text)
{
    auto value = util::json::parse(text);
    EXPECT_TRUE(value) << text;
    // A payload that fails to parse is flagged by the EXPECT and becomes JSON null, so its row
    // still runs, against the non-object case.
    return value.value_or(util::json::Value::null());
}

// Each member is taken only when its JSON type and range fit, and otherwise keeps its default on
// its own: a wrong type for one member does not drop the others. A repeated key takes its last
// value, and a payload that is not an object gives the defaults.
TEST(ParseServiceStatus, FallsBackPerMember)
{
    shell::ServiceStatus defaults;
    struct Row {
        std::string_view payload;
        shell::ServiceStatus expected;
    };
    // Builds a default status and applies one change, so an expected value differs from the
    // defaults only in what its row sets.
    auto with = [](auto change) {
        shell::ServiceStatus status;
        change(status);
        return status;
    };
    // maxItemsPerClientRequest needs a positive integer written as an integer, so 0, -1, 50.0 and
    // 5e1 all fall back. availabilityVersion takes any signed 64-bit integer: -3 passes, but
    // 9223372036854775808, one past the int64 maximum, falls back, as does 1.5.
    Row const rows[] = {
        { R"({"available":true})", with([](auto& s) { s.available = true; }) },
        { R"({"available":"true"})", defaults },
        { R"({"status":""})", with([](auto& s) { s.status = ""; }) },
        { R"({"status":5})", defaults },
        { R"({"maxItemsPerClientRequest":0})", defaults },
        { R"({"maxItemsPerClientRequest":-1})", defaults },
        { R"({"maxItemsPerClientRequest":50.0})", defaults },
        { R"({"maxItemsPerClientRequest":5e1})", defaults },
        { R"({"maxItemsPerClientRequest":50})", with([](auto& s) { s.maxItemsPerClientRequest = 50; }) },
        { R"({"availabilityVersion":-3})", with([](auto& s) { s.availabilityVersion = -3; }) },
        { R"({"availabilityVersion":9223372036854775808})", defaults },
        { R"({"availabilityVersion":1.5})", defaults },
        { R"({"reasonCode":"","restUntil":"later","professionalParserAvailable":false})", with([](auto& s) {
             // Strings are kept as given: an empty reasonCode stays empty, and restUntil is not
             // checked as a time.
             s.reasonCode = "";
             s.restUntil = "later";
             s.professionalParserAvailable = false;
         }) },
        { R"({"reasonCode":null,"professionalParserAvailable":"yes"})", defaults },
        { R"({"available":false,"available":true})", with([](auto& s) { s.available = true; }) },
        { R"([true,"OPEN"])", defaults },
        { "null", defaults },
        { R"({"available":true,"status":"OPEN","reasonCode":"R","restUntil":"2026-01-01T00:00:00Z","availabilityVersion":7,"maxItemsPerClientRequest":200,"professionalParserAvailable":true})",
            with([](auto& s) {
                // Every member is set at once, showing that each is read from its own key.
                s.available = true;
                s.status = "OPEN";
                s.reasonCode = "R";
                s.restUntil = "2026-01-01T00:00:00Z";
                s.availabilityVersion = 7;
                s.maxItemsPerClientRequest = 200;
                s.professionalParserAvailable = true;
            }) },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.payload);
        EXPECT_EQ(parse_service_status(parse(row.payload)), row.expected);
    }
}

// A BAD_REQUEST whose detail is the item-limit sentence followed by a number gives the limit
// message with that number. Any other detail, a missing detail or a non-string detail gives the
// generic bad-request text. Other codes map by exact, case-sensitive name, and the body's message
// and detail do not reach the text.
TEST(RealtimeErrorMessage, MapsCodesAndTheItemLimitRule)
{
    // Padding, a leading plus and leading zeros all print as 200, so the message is built from the
    // parsed value rather than the raw text. The number must fit in an unsigned 64-bit value:
    // 18446744073709551615 passes, one more falls back, and 0 is refused.
    constexpr char kLimit200[] = "单次最多提交 200 个商品 ID，请分批提交";
    constexpr char kBad[] = "提交内容不符合要求，请检查后重试";
    constexpr char kDefault[] = "任务提交失败，请稍后重试";
    struct Row {
        std::string_view payload;
        std::string_view message;
    };
    Row const rows[] = {
        { R"({"code":"BAD_REQUEST","detail":"itemIds exceed configured limit 200"})", kLimit200 },
        { R"({"code":"BAD_REQUEST","detail":"itemIds exceed configured limit  200 "})", kLimit200 },
        { R"({"code":"BAD_REQUEST","detail":"itemIds exceed configured limit +200"})", kLimit200 },
        { R"({"code":"BAD_REQUEST","detail":"itemIds exceed configured limit 00200"})", kLimit200 },
        { R"({"code":"BAD_REQUEST","detail":"itemIds exceed configured limit 18446744073709551615"})",
            "单次最多提交 18446744073709551615 个商品 ID，请分批提交" },
        { R"({"code":"BAD_REQUEST","detail":"itemIds exceed configured limit 18446744073709551616"})", kBad },
        { R"({"code":"BAD_REQUEST","detail":"itemIds exceed configured limit 0"})", kBad },
        { R"({"code":"BAD_REQUEST","detail":"itemIds exceed configured limit -5"})", kBad },
        { R"({"code":"BAD_REQUEST","detail":"itemIds exceed configured limit +"})", kBad },
        { R"({"code":"BAD_REQUEST","detail":"itemIds exceed configured limit 200 items"})", kBad },
        { R"({"code":"BAD_REQUEST","detail":"itemIds exceed configured limit "})", kBad },
        { R"({"code":"BAD_REQUEST","detail":"itemIds exceed configured limit"})", kBad },
        { R"({"code":"BAD_REQUEST","detail":"ItemIds exceed configured limit 200"})", kBad },
        { R"({"code":"BAD_REQUEST"})", kBad },
        { R"({"code":"BAD_REQUEST","detail":200})", kBad },
        { R"({"code":"AUTH_EXPIRED","message":"shown?"})", "登录已过期，请重新登录" },
        { R"({"code":"COLLECTION_ACCOUNT_QUEUE_OCCUPIED"})", "当前账号已有一个排队任务，请等待开始或先撤销" },
        { R"({"code":"SERVER_BUSY"})", "服务繁忙，请稍后重试" },
        { R"({"code":"COLLECTION_SERVICE_BUSY"})", "服务繁忙，请稍后重试" },
        { R"({"code":"SERVICE_BUSY"})", kDefault },
        { R"({"code":"RATE_LIMITED"})", "提交过于频繁，请稍后重试" },
        { R"({"code":"DEVICE_LIMIT_EXCEEDED"})", "当前 Key 的设备授权不可用" },
        { R"({"code":"PAYLOAD_TOO_LARGE"})", "提交商品数量过多，请减少后重试" },
        { R"({"code":"COLLECTION_REQUEST_CONFLICT"})", "重复提交内容不一致，请重新提交" },
        { R"({"code":"auth_expired"})", kDefault },
        { R"({"code":"UNKNOWN_THING","message":"service text","detail":"d"})", kDefault },
        { R"({"code":42})", kDefault },
        { R"(["AUTH_EXPIRED"])", kDefault },
        { "null", kDefault },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.payload);
        EXPECT_EQ(realtime_error_message(parse(row.payload)), row.message);
    }
}

} // namespace
} // namespace tolvaren::realtime
