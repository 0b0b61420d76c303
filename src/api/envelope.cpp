/*
 * Implements the readers that every service record goes through and turns the envelope's error
 * into a user message. Each member reader takes a pointer that is null for an absent key and
 * answers with a bool instead of throwing. locate_members maps an object, or the array form, onto
 * the declared keys; read_raw_envelope uses it for ok, data and error and leaves data to the
 * caller. api_error_message looks a code up in a fixed table before falling back to the service's
 * own text.
 */
#include "api/envelope.h"

#include <utility>

namespace tolvaren::api {

bool read_bool(json::Value const* value, bool& out)
{
    if (!value || !value->is_bool())
        return false;
    out = value->boolean;
    return true;
}

// `out` is reset first, so an absent, null or wrongly typed value never leaves an earlier value
// behind.
bool read_opt_bool(json::Value const* value, std::optional<bool>& out)
{
    out.reset();
    if (!value || value->is_null())
        return true;
    if (!value->is_bool())
        return false;
    out = value->boolean;
    return true;
}

bool read_string(json::Value const* value, std::string& out)
{
    if (!value || !value->is_string())
        return false;
    out = value->text;
    return true;
}

bool read_opt_string(json::Value const* value, std::optional<std::string>& out)
{
    out.reset();
    if (!value || value->is_null())
        return true;
    if (!value->is_string())
        return false;
    out = value->text;
    return true;
}

// Null counts as missing here, so a required value rejects both an absent key and an explicit
// null.
bool read_value(json::Value const* value, json::Value& out)
{
    if (!value || value->is_null())
        return false;
    out = *value;
    return true;
}

bool read_opt_value(json::Value const* value, std::optional<json::Value>& out)
{
    out.reset();
    if (!value || value->is_null())
        return true;
    out = *value;
    return true;
}

// On a non-string element this returns false with `out` partly filled; read_record then drops the
// whole record.
bool read_string_list(json::Value const* value, std::vector<std::string>& out)
{
    if (!value || !value->is_array())
        return false;
    out.clear();
    out.reserve(value->elements.size());
    for (auto const& element : value->elements) {
        if (!element.is_string())
            return false;
        out.push_back(element.text);
    }
    return true;
}

namespace details {

// The value's text is parsed, not a double, so large integers keep their exact value; with int8
// bounds, "200" parses but lies above 127 and gives nullopt.
std::optional<std::int64_t> integer_in_range(json::Value const& value, std::int64_t min, std::int64_t max)
{
    if (!value.is_number())
        return std::nullopt;
    auto number = json::parse_i64(value.text);
    if (!number || *number < min || *number > max)
        return std::nullopt;
    return number;
}

// The text must be integer text before its sign is looked at; with a max of 255, "256" parses but
// exceeds it and gives nullopt.
std::optional<std::uint64_t> unsigned_in_range(json::Value const& value, std::uint64_t max)
{
    if (!value.is_number() || !json::is_integer_text(value.text))
        return std::nullopt;
    // "-0" is the integer zero; any other negative number is below every unsigned range.
    if (value.text.front() == '-') {
        auto number = json::parse_i64(value.text);
        if (!number || *number != 0)
            return std::nullopt;
        return 0;
    }
    auto number = json::parse_u64(value.text);
    if (!number || *number > max)
        return std::nullopt;
    return number;
}

} // namespace details

// `found` needs at least keys.size() slots. In the array form values are matched by position only,
// so [true, null, null] for the keys ok, data, error fills all three slots.
bool locate_members(
    json::Value const& record, std::span<std::string_view const> keys, std::span<json::Value const*> found)
{
    // A key that is never seen stays nullptr, which readers take as absent, and the duplicate
    // check below relies on these empty slots.
    for (auto& slot : found)
        slot = nullptr;
    if (record.is_array()) {
        if (record.elements.size() != keys.size())
            return false;
        for (std::size_t i = 0; i < keys.size(); ++i)
            found[i] = &record.elements[i];
        return true;
    }
    if (!record.is_object())
        return false;
    // Undeclared keys match no entry and are skipped; the first matching key ends the inner loop.
    for (auto const& member : record.members) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (member.key != keys[i])
                continue;
            if (found[i])
                return false; // a declared key given twice
            found[i] = &member.value;
            break;
        }
    }
    return true;
}

namespace {

// The order of these entries is the order of the array form: [code, message].
constexpr MemberReader<ApiErrorBody> kErrorBodyMembers[] = {
    { "code", [](ApiErrorBody& r, json::Value const* v) { return read_opt_string(v, r.code); } },
    { "message", [](ApiErrorBody& r, json::Value const* v) { return read_opt_string(v, r.message); } },
};

struct CodeMessage {
    std::string_view code;
    std::string_view message;
};

// Searched from the top for an exact, case-sensitive code; several codes share one message.
constexpr CodeMessage kErrorTable[] = {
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

} // namespace

bool read_api_error_body(json::Value const* value, std::optional<ApiErrorBody>& out)
{
    return read_opt_nested(value, out, kErrorBodyMembers);
}

// It never gives nullopt, so with this reader `data` can never make an envelope unreadable.
std::optional<json::Value> read_any_data(json::Value const& data)
{
    return data;
}

std::optional<RawEnvelope> read_raw_envelope(json::Value const& body)
{
    // This order is also the array form's order: [ok, data, error].
    static constexpr std::string_view keys[] = { "ok", "data", "error" };
    json::Value const* found[3] {};
    if (!locate_members(body, keys, found))
        return std::nullopt;
    RawEnvelope envelope;
    if (!read_bool(found[0], envelope.ok))
        return std::nullopt;
    // A null `data` stays nullptr, just like an absent one.
    if (found[1] && !found[1]->is_null())
        envelope.data = found[1];
    if (!read_api_error_body(found[2], envelope.error))
        return std::nullopt;
    return envelope;
}

// A table code wins over the service's text: "SERVER_BUSY" gets its table message even when a
// message is sent, while an unknown code with an empty message gets kRequestFailedText.
UserMessage api_error_message(std::optional<ApiErrorBody> const& error)
{
    if (!error)
        return { kRequestFailedText };
    if (error->code) {
        for (auto const& row : kErrorTable)
            if (row.code == *error->code)
                return { std::string(row.message) };
    }
    if (error->message && !error->message->empty())
        return { *error->message };
    return { kRequestFailedText };
}

UserMessage error_from_response(HttpResponse const& response)
{
    // Used for non-2xx answers, so `ok` and `data` are not checked; only a readable envelope's
    // error counts.
    auto envelope = read_api_envelope<json::Value>(response, read_any_data);
    if (!envelope)
        return UserMessage { kRequestRejectedText };
    return api_error_message(envelope->error);
}

} // namespace tolvaren::api
