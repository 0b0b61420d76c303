// The API envelope of any response body, for a 2xx and for another status. The reader's verdict must
// agree with the record rules; a 2xx body and an error body are unreadable together (both read `data`
// as any value); and every failure is one of the fixed messages, a code's message from the table, or
// the service's own non-empty message exactly as received.
#include "fuzz_support.h"

#include "api/envelope.h"

#include <algorithm>
#include <array>

namespace {

using tolvaren::fuzz::Field;
using tolvaren::fuzz::FieldRule;
namespace api = tolvaren::api;

constexpr FieldRule kErrorBody[] = { { "code", Field::OptString }, { "message", Field::OptString } };
constexpr FieldRule kEnvelope[] = {
    { "ok", Field::Bool },
    { "data", Field::OptAny },
    { "error", Field::OptRecord, kErrorBody },
};

constexpr std::array<std::string_view, 15> kTableMessages = {
    "登录已过期，请重新登录",
    "当前设备暂不可用，请联系管理员",
    "当前账号额度不足",
    "账号已到期",
    "Key 无效或签名校验失败",
    "当前 Key 的设备授权不可用",
    "全局排队队列已满，请稍后重试",
    "服务繁忙，请稍后重试",
    "客户端版本过低，请更新后重试",
    "服务当前暂停接收新任务",
    "服务配置异常，请联系管理员",
    "加密包尚未就绪或已过期",
    "任务已经开始下发，不能再撤销排队",
    "下载授权已失效，请重试",
    "当前账号已有一个排队任务",
};
constexpr std::string_view kRequestFailed = "服务请求失败，请稍后重试";

// The service's own message, when the body is an envelope whose error carries a non-empty one.
std::optional<std::string> service_message(std::optional<tolvaren::util::json::Value> const& body)
{
    if (!body)
        return std::nullopt;
    auto const* error = tolvaren::fuzz::field_value(*body, "error", 2);
    if (!error || error->is_null())
        return std::nullopt;
    auto const* message = tolvaren::fuzz::field_value(*error, "message", 1);
    if (!message || !message->is_string() || message->text.empty())
        return std::nullopt;
    return message->text;
}

bool is_error_message(std::string const& text, std::optional<std::string> const& from_service)
{
    return text == kRequestFailed || std::ranges::find(kTableMessages, text) != kTableMessages.end()
        || (from_service && text == *from_service);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    api::HttpResponse response;
    response.status = 200;
    response.body.assign(reinterpret_cast<char const*>(data), size);
    response.body_complete = true;

    auto const body = tolvaren::util::json::parse(response.body);
    bool const readable = body && tolvaren::fuzz::record_readable(*body, kEnvelope);
    auto const from_service = service_message(body);

    auto const success = api::read_api_response<tolvaren::util::json::Value>(response, api::read_any_data);
    response.status = 503;
    auto const failure = api::error_from_response(response);

    if (!readable) {
        FUZZ_CHECK(!success && success.error().text == api::kResponseInvalidText);
        FUZZ_CHECK(failure.text == api::kRequestRejectedText);
        return 0;
    }
    FUZZ_CHECK(is_error_message(failure.text, from_service));
    auto const* ok = tolvaren::fuzz::field_value(*body, "ok", 0);
    auto const* data_value = tolvaren::fuzz::field_value(*body, "data", 1);
    bool const has_data = data_value && !data_value->is_null();
    if (ok->boolean && has_data) {
        FUZZ_CHECK(success && tolvaren::fuzz::same_json(*success, *data_value));
    } else if (ok->boolean) {
        FUZZ_CHECK(!success && success.error().text == api::kResponseMissingDataText);
    } else {
        FUZZ_CHECK(!success && success.error().text == failure.text);
    }

    // A body that was not received whole is never read, whatever it holds.
    response.body_complete = false;
    FUZZ_CHECK(api::error_from_response(response).text == api::kRequestRejectedText);
    response.status = 200;
    auto const cut = api::read_api_response<tolvaren::util::json::Value>(response, api::read_any_data);
    FUZZ_CHECK(!cut && cut.error().text == api::kResponseInvalidText);
    return 0;
}
