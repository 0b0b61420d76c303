/*
 * Table-driven tests of the response envelope reader. Each case builds an HttpResponse with
 * answer, passes it to read_api_response with a data reader, and checks either the data written
 * back compactly by json::write or the user message in the error. An envelope is accepted as an
 * object with ok, data and error members, or as an array of exactly three elements in that order.
 * A status outside 200..299 turns any body into the error's message or a refusal text. Further
 * tests drive read_record through MemberReader tables for a flat Sample and a nested Outer, and
 * check how api_error_message maps codes.
 */
#include "api/envelope.h"

#include <gtest/gtest.h>

namespace tolvaren::api {
namespace {

// Sets body_complete to false to mark a body the transport cut short. The rows expect such a body
// to be invalid on a success status and a refusal on an error status, even when its text would
// parse.
HttpResponse answer(unsigned status, std::string body, bool complete = true)
{
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    response.body_complete = complete;
    return response;
}

// Expected: the data written compactly as stored, or the user message.
struct ResponseRow {
    // Passed to SCOPED_TRACE so a failing row can be told apart in the loop's output.
    char const* name;
    unsigned status;
    // Points at string literals and is copied into a std::string only when the response is built.
    std::string_view body;
    std::string expected_data; // empty: a failure is expected
    // Checked only on failure rows. Success rows leave it empty and it is never compared.
    std::string expected_message;
    // Placed last with a default so aggregate initialisation lets the rows leave it out. Only the
    // cut-short rows name it.
    bool complete = true;
};

// The rows cover these rules. ok must be a literal boolean given once, and data must be present
// and non-null on success. A table code wins over the message only on a byte-exact match.
// Undeclared members are skipped even when repeated. Anything other than exactly one JSON value,
// such as trailing bytes, a second value or an empty body, is invalid.
TEST(ReadApiResponse, FollowsTheEnvelopeRules)
{
    // In the array form, position 0 is ok, 1 is data and 2 is the error, which is itself an array
    // of code then message. So [true,{},null] reads as success with data {}. Outside 2xx, a
    // well-formed envelope gives its error's message, or kRequestFailedText when there is none,
    // while a body that is no envelope gives kRequestRejectedText.
    ResponseRow const rows[] = {
        { "ok with empty object", 200, R"({"ok":true,"data":{}})", "{}", "" },
        { "ok with data of any type", 201, R"({"ok":true,"data":[1,"a",null]})", R"([1,"a",null])", "" },
        { "ok with scalar data", 299, R"({"ok":true,"data":0})", "0", "" },
        { "surrounding white space", 200, " \t\r\n{\"ok\":true,\"data\":1}\n ", "1", "" },
        { "error ignored when ok", 200, R"({"ok":true,"data":2,"error":{"code":"AUTH_EXPIRED"}})", "2", "" },
        { "data absent", 200, R"({"ok":true})", "", kResponseMissingDataText },
        { "data null", 200, R"({"ok":true,"data":null})", "", kResponseMissingDataText },
        { "table code wins over message", 200, R"({"ok":false,"error":{"code":"AUTH_EXPIRED","message":"x"}})", "",
            "登录已过期，请重新登录" },
        { "data ignored when not ok", 200, R"({"ok":false,"data":{"a":1},"error":{"code":"SERVER_BUSY"}})", "",
            "服务繁忙，请稍后重试" },
        { "code in other case is not in the table", 200,
            R"({"ok":false,"error":{"code":"auth_expired","message":"服务自己的话"}})", "", "服务自己的话" },
        { "unknown code, empty message", 200, R"({"ok":false,"error":{"code":"NOPE","message":""}})", "",
            kRequestFailedText },
        { "unknown code, one space", 200, R"({"ok":false,"error":{"code":"NOPE","message":" "}})", "", " " },
        { "message kept untrimmed", 200, R"({"ok":false,"error":{"message":"  a \n"}})", "", "  a \n" },
        { "not ok, error absent", 200, R"({"ok":false})", "", kRequestFailedText },
        { "not ok, error null", 200, R"({"ok":false,"error":null})", "", kRequestFailedText },
        { "not ok, code and message null", 200, R"({"ok":false,"error":{"code":null,"message":null}})", "",
            kRequestFailedText },
        { "undeclared members skipped", 200, R"({"x":{"ok":false},"ok":true,"y":[1,2],"data":3,"z":null,"z":1})", "3",
            "" },
        { "undeclared member in the error", 200, R"({"ok":false,"error":{"detail":[{}],"code":"ACCOUNT_EXPIRED"}})", "",
            "账号已到期" },
        { "ok twice", 200, R"({"ok":true,"ok":true,"data":1})", "", kResponseInvalidText },
        { "data twice", 200, R"({"ok":true,"data":1,"data":1})", "", kResponseInvalidText },
        { "code twice", 200, R"({"ok":false,"error":{"code":"A","code":"A"}})", "", kResponseInvalidText },
        { "ok as string", 200, R"({"ok":"true","data":1})", "", kResponseInvalidText },
        { "ok as number", 200, R"({"ok":1,"data":1})", "", kResponseInvalidText },
        { "ok null", 200, R"({"ok":null,"data":1})", "", kResponseInvalidText },
        { "ok missing", 200, R"({"data":1})", "", kResponseInvalidText },
        { "Ok in other case", 200, R"({"Ok":true,"data":1})", "", kResponseInvalidText },
        { "code as number", 200, R"({"ok":false,"error":{"code":401}})", "", kResponseInvalidText },
        { "error as string", 200, R"({"ok":false,"error":"AUTH_EXPIRED"})", "", kResponseInvalidText },
        { "second value after the body", 200, R"({"ok":true,"data":1} {})", "", kResponseInvalidText },
        { "trailing garbage", 200, R"({"ok":true,"data":1}x)", "", kResponseInvalidText },
        { "empty body", 200, "", "", kResponseInvalidText },
        { "white space only", 200, "  \n", "", kResponseInvalidText },
        { "not an object", 200, R"("ok")", "", kResponseInvalidText },
        { "body cut short", 200, R"({"ok":true,"data":1})", "", kResponseInvalidText, false },
        { "array form", 200, R"([true,{},null])", "{}", "" },
        { "array form with error", 200, R"([false,null,["AUTH_BAD_SIG",null]])", "", "Key 无效或签名校验失败" },
        { "array form too short", 200, R"([true,{}])", "", kResponseInvalidText },
        { "array form too long", 200, R"([true,{},null,null])", "", kResponseInvalidText },
        { "array form, ok null", 200, R"([null,{},null])", "", kResponseInvalidText },
        { "error array too short", 200, R"([false,null,["AUTH_BAD_SIG"]])", "", kResponseInvalidText },
        // Outside 200..299: the error's message whatever ok and data say, else the refusal.
        { "401 bad signature", 401, R"({"ok":false,"error":{"code":"AUTH_BAD_SIG","message":"sig"}})", "",
            "Key 无效或签名校验失败" },
        { "error status with ok true", 500, R"({"ok":true,"data":{},"error":{"code":"SERVICE_BUSY"}})", "",
            "服务繁忙，请稍后重试" },
        { "error status, error absent", 400, R"({"ok":true,"data":{}})", "", kRequestFailedText },
        { "error status, service message", 403, R"({"ok":false,"error":{"message":"禁止"}})", "", "禁止" },
        { "error status, no ok", 401, R"({"error":{"code":"AUTH_BAD_SIG"}})", "", kRequestRejectedText },
        { "error status, ok as string", 400, R"({"ok":"false"})", "", kRequestRejectedText },
        { "502 with html", 502, "<html><body>Bad Gateway</body></html>", "", kRequestRejectedText },
        { "error status, empty body", 503, "", "", kRequestRejectedText },
        { "error status, body cut short", 500, R"({"ok":false,"error":{"code":"SERVICE_BUSY"}})", "",
            kRequestRejectedText, false },
        { "199 is not success", 199, R"({"ok":true,"data":1})", "", kRequestFailedText },
        { "300 is not success", 300, R"({"ok":true,"data":1})", "", kRequestFailedText },
    };
    // Each row runs alone, so a failed ASSERT ends the whole test at the first bad row, with its
    // name in the trace.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows pass objects, arrays and scalars as data through read_any_data, so these rows
        // test the envelope and not the shape of data.
        auto result
            = read_api_response<json::Value>(answer(row.status, std::string(row.body), row.complete), read_any_data);
        // An empty expected_data can mark failure because no success row writes as empty: even
        // empty object data writes as "{}".
        if (row.expected_data.empty()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text, row.expected_message);
        } else {
            // Printing the error text makes a wrongly refused row show why it was refused, not
            // only that it was.
            ASSERT_TRUE(result) << result.error().text;
            // json::write produces the compact form, so the body with surrounding white space
            // comes back as just "1".
            EXPECT_EQ(json::write(*result), row.expected_data);
        }
    }
}

// Each code must map to its fixed message whatever the service's text says. The same code with a
// trailing space must fall through to that text, which shows the lookup compares whole strings
// exactly.
TEST(ApiErrorMessage, MapsEveryCodeOfTheTable)
{
    std::pair<char const*, char const*> const rows[] = {
        { "AUTH_EXPIRED", "登录已过期，请重新登录" },
        { "RISK_LOCKED", "当前设备暂不可用，请联系管理员" },
        { "DEVICE_BLOCKED", "当前设备暂不可用，请联系管理员" },
        { "QUOTA_EXHAUSTED", "当前账号额度不足" },
        { "ACCOUNT_EXPIRED", "账号已到期" },
        { "AUTH_INVALID_KEY", "Key 无效或签名校验失败" },
        { "AUTH_BAD_SIG", "Key 无效或签名校验失败" },
        { "DEVICE_LIMIT_EXCEEDED", "当前 Key 的设备授权不可用" },
        { "DEVICE_MISMATCH", "当前 Key 的设备授权不可用" },
        { "COLLECTION_QUEUE_FULL", "全局排队队列已满，请稍后重试" },
        { "COLLECTION_SERVICE_BUSY", "服务繁忙，请稍后重试" },
        { "SERVER_BUSY", "服务繁忙，请稍后重试" },
        { "SERVICE_BUSY", "服务繁忙，请稍后重试" },
        { "CLIENT_VERSION_OBSOLETE", "客户端版本过低，请更新后重试" },
        { "COLLECTION_NOT_ACCEPTING", "服务当前暂停接收新任务" },
        { "COLLECTION_CONFIG_INVALID", "服务配置异常，请联系管理员" },
        { "COLLECTION_PACKAGE_EXPIRED", "加密包尚未就绪或已过期" },
        { "COLLECTION_QUEUE_ALREADY_STARTED", "任务已经开始下发，不能再撤销排队" },
        { "COLLECTION_PACKAGE_TOKEN_INVALID", "下载授权已失效，请重试" },
        { "COLLECTION_ACCOUNT_QUEUE_OCCUPIED", "当前账号已有一个排队任务" },
    };
    for (auto const& [code, message] : rows) {
        EXPECT_EQ(api_error_message(ApiErrorBody { code, "service text" }).text, message) << code;
        // A near miss is no table code: the service's text passes through.
        EXPECT_EQ(api_error_message(ApiErrorBody { std::string(code) + " ", "service text" }).text, "service text");
    }
    // With no error body at all, or with a default one that has neither code nor message, the
    // generic failure text is used. This matches the envelope row whose message is empty.
    EXPECT_EQ(api_error_message(std::nullopt).text, kRequestFailedText);
    EXPECT_EQ(api_error_message(ApiErrorBody {}).text, kRequestFailedText);
}

// A record with one member of each kind, read the way LoginData and PackageToken are.
struct Sample {
    std::string id;
    // The default does not make the member optional. A row without "at" is still refused, because
    // read_i64 requires the member.
    std::int64_t at { 0 };
    std::optional<std::string> note;
    std::optional<std::uint32_t> version;
    std::optional<std::int64_t> size;
    bool flag { false };
};

// One reader per member. The order of this table is also the position each element must take in
// the array form: ["a",1,null,null,null,true] fills id, at, note, version, size and flag in turn.
// The read_opt_* readers accept null, while the required readers refuse it.
constexpr MemberReader<Sample> kSampleMembers[] = {
    { "id", [](Sample& r, json::Value const* v) { return read_string(v, r.id); } },
    { "at", [](Sample& r, json::Value const* v) { return read_i64(v, r.at); } },
    { "note", [](Sample& r, json::Value const* v) { return read_opt_string(v, r.note); } },
    { "version", [](Sample& r, json::Value const* v) { return read_opt_int(v, r.version); } },
    { "size", [](Sample& r, json::Value const* v) { return read_opt_i64(v, r.size); } },
    { "flag", [](Sample& r, json::Value const* v) { return read_bool(v, r.flag); } },
};

TEST(ReadRecord, AcceptsAndRefusesByTheRules)
{
    struct Row {
        std::string_view json;
        bool readable;
    };
    // Integer bounds are exact. The i64 limits themselves pass and one past either side fails.
    // version, read as u32, accepts 4294967295 and -0 but refuses 4294967296 and -1. Numbers
    // written with a fraction or an exponent are refused even when their value is whole.
    Row const rows[] = {
        { R"({"id":"a","at":1,"flag":true})", true },
        { R"({"flag":false,"at":-5,"id":""})", true }, // order does not matter in objects
        { R"({"id":"a","at":1,"flag":true,"note":null,"version":null,"size":null})", true },
        { R"({"id":"a","at":9223372036854775807,"flag":true})", true },
        { R"({"id":"a","at":-9223372036854775808,"flag":true})", true },
        { R"({"id":"a","at":9223372036854775808,"flag":true})", false }, // above i64
        { R"({"id":"a","at":-9223372036854775809,"flag":true})", false },
        { R"({"id":"a","at":1.0,"flag":true})", false }, // fraction
        { R"({"id":"a","at":1e3,"flag":true})", false }, // exponent
        { R"({"id":"a","at":"1","flag":true})", false }, // string for integer
        { R"({"id":"a","at":null,"flag":true})", false }, // null for a required member
        { R"({"id":"a","flag":true})", false }, // required member missing
        { R"({"ID":"a","at":1,"flag":true})", false }, // keys are byte-exact
        { R"({"id":"a","at":1,"flag":true,"version":4294967295})", true },
        { R"({"id":"a","at":1,"flag":true,"version":4294967296})", false }, // above u32
        { R"({"id":"a","at":1,"flag":true,"version":-1})", false },
        { R"({"id":"a","at":1,"flag":true,"version":-0})", true },
        { R"({"id":"a","at":1,"flag":true,"note":5})", false },
        { R"({"id":"a","at":1,"flag":true,"id":"b"})", false }, // declared key twice
        { R"({"id":"a","at":1,"flag":true,"x":1,"x":2})", true }, // undeclared duplicates are skipped
        { R"({"id":"a","at":1,"flag":true,"\u0069d2":{}})", true },
        { R"(["a",1,null,null,null,true])", true },
        { R"(["a",1,"n",7,8,false])", true },
        { R"(["a",1,null,null,null])", false }, // one short
        { R"(["a",1,null,null,null,true,1])", false }, // one long
        { R"([1,"a",null,null,null,true])", false }, // order matters in arrays
        { R"("a")", false },
        { R"(null)", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.json);
        auto value = json::parse(row.json);
        // Every row is valid JSON, so a failure here points at the parser rather than at
        // read_record.
        ASSERT_TRUE(value);
        EXPECT_EQ(read_record(*value, kSampleMembers).has_value(), row.readable);
    }

    // Members come in scrambled order, each with a distinct value, to show that each reader writes
    // into its own field and not by position.
    auto value = json::parse(R"({"size":12,"note":"n","at":-3,"id":"x","flag":true,"version":7})");
    auto sample = read_record(*value, kSampleMembers);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->id, "x");
    EXPECT_EQ(sample->at, -3);
    EXPECT_EQ(sample->note, "n");
    EXPECT_EQ(sample->version, 7u);
    EXPECT_EQ(sample->size, 12);
    EXPECT_TRUE(sample->flag);
}

// A record holding a nested record, a list of records and a list of texts, as job details do.
struct Outer {
    Sample first;
    std::vector<Sample> rest;
    std::vector<std::string> tags;
    std::optional<Sample> extra;
};

// first is required. rest and tags are required lists whose every element must read. extra may be
// null or absent, but when present it must read in full.
constexpr MemberReader<Outer> kOuterMembers[] = {
    { "first", [](Outer& r, json::Value const* v) { return read_nested(v, r.first, kSampleMembers); } },
    { "rest", [](Outer& r, json::Value const* v) { return read_record_list(v, r.rest, kSampleMembers); } },
    { "tags", [](Outer& r, json::Value const* v) { return read_string_list(v, r.tags); } },
    { "extra", [](Outer& r, json::Value const* v) { return read_opt_nested(v, r.extra, kSampleMembers); } },
};

TEST(ReadRecord, NestsRecordsAndLists)
{
    std::string const sample = R"({"id":"a","at":1,"flag":true})";
    std::string const array_sample = R"(["b",2,null,null,null,false])";
    struct Row {
        std::string json;
        bool readable;
    };
    // The second row mixes the object and array forms at each level, showing that both forms are
    // accepted wherever a record is read.
    Row const rows[] = {
        { R"({"first":)" + sample + R"(,"rest":[],"tags":[]})", true },
        { R"({"first":)" + array_sample + R"(,"rest":[)" + sample + "," + array_sample + R"(],"tags":["x"],"extra":)"
                + sample + "}",
            true },
        { R"({"first":)" + sample + R"(,"rest":[],"tags":[],"extra":null})", true },
        { R"({"first":null,"rest":[],"tags":[]})", false }, // required record null
        { R"({"first":)" + sample + R"(,"rest":[{"id":"c"}],"tags":[]})", false }, // a bad element
        { R"({"first":)" + sample + R"(,"rest":{},"tags":[]})", false }, // not a list
        { R"({"first":)" + sample + R"(,"rest":[],"tags":["x",1]})", false }, // not all texts
        { R"({"first":)" + sample + R"(,"rest":[],"tags":[],"extra":{"id":"d"}})", false }, // bad optional record
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.json);
        auto value = json::parse(row.json);
        ASSERT_TRUE(value);
        auto outer = read_record(*value, kOuterMembers);
        EXPECT_EQ(outer.has_value(), row.readable);
        // Only the second row sets extra. These checks pin its values: first comes from the array
        // sample (id "b"), rest[1] is also that sample (at 2), and extra is the object sample (id
        // "a").
        if (outer && outer->extra) {
            EXPECT_EQ(outer->first.id, "b");
            ASSERT_EQ(outer->rest.size(), 2u);
            EXPECT_EQ(outer->rest[1].at, 2);
            EXPECT_EQ(outer->tags, std::vector<std::string> { "x" });
            EXPECT_EQ(outer->extra->id, "a");
        }
    }
}

// Adapts read_record to the one-argument reader form that read_api_response takes for its data.
std::optional<Sample> read_sample(json::Value const& data)
{
    return read_record(data, kSampleMembers);
}

TEST(ReadApiResponse, ReadsDataAsTheCallersRecord)
{
    auto good
        = read_api_response<Sample>(answer(200, R"({"ok":true,"data":{"id":"s","at":5,"flag":true}})"), read_sample);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->id, "s");

    // A data record that breaks its rules makes the whole body unreadable.
    auto bad = read_api_response<Sample>(answer(200, R"({"ok":true,"data":{"id":"s"}})"), read_sample);
    ASSERT_FALSE(bad);
    // Even a 2xx answer whose data fails its reader yields kResponseInvalidText, the same text as
    // a malformed envelope.
    EXPECT_EQ(bad.error().text, kResponseInvalidText);

    // Outside 2xx the shape of the data record does not matter.
    auto refused = read_api_response<Sample>(
        answer(409, R"({"ok":false,"data":{"id":1},"error":{"code":"COLLECTION_QUEUE_FULL"}})"), read_sample);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "全局排队队列已满，请稍后重试");
}

} // namespace
} // namespace tolvaren::api
