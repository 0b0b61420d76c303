// Reading what the service sends: one strict reader for every record (the API envelope and its error,
// and the result records of the login, the connection ticket, the package token, the realtime frames),
// the envelope's verdict for 2xx and other statuses, and the table from service error codes to the
// user's messages.
//
// The rules every record follows: keys compare byte for byte; an undeclared key is skipped with its
// value; a declared key given twice, a missing required member, a value of the wrong JSON type, or an
// integer with fraction, exponent or outside the member's range makes the record unreadable; null
// stands for none only where a member is optional; and a record may come as an array of all its
// members' values in declaration order.
#pragma once

#include "api/http_client.h"
#include "util/json.h"
#include "util/result.h"

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::api {

namespace json = util::json;

inline constexpr char kResponseInvalidText[] = "服务响应格式无效";
inline constexpr char kResponseMissingDataText[] = "服务响应缺少数据";
inline constexpr char kRequestRejectedText[] = "服务请求被拒绝，请稍后重试";

// Member readers. `value` is nullptr when the key is absent. A false result makes the record
// unreadable; on success the target holds the member (none for an absent or null optional).
bool read_bool(json::Value const* value, bool& out);
bool read_opt_bool(json::Value const* value, std::optional<bool>& out);
bool read_string(json::Value const* value, std::string& out);
bool read_opt_string(json::Value const* value, std::optional<std::string>& out);
bool read_value(json::Value const* value, json::Value& out); // any JSON value but null
bool read_opt_value(json::Value const* value, std::optional<json::Value>& out);
bool read_string_list(json::Value const* value, std::vector<std::string>& out); // an array of strings

namespace details {
// The integer text of `value` within [min, max]; nullopt for anything else.
std::optional<std::int64_t> integer_in_range(json::Value const& value, std::int64_t min, std::int64_t max);
std::optional<std::uint64_t> unsigned_in_range(json::Value const& value, std::uint64_t max);
} // namespace details

template<std::integral T> bool read_int(json::Value const* value, T& out)
{
    if (!value)
        return false;
    if constexpr (std::is_signed_v<T>) {
        auto number = details::integer_in_range(*value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
        if (!number)
            return false;
        out = static_cast<T>(*number);
    } else {
        auto number = details::unsigned_in_range(*value, std::numeric_limits<T>::max());
        if (!number)
            return false;
        out = static_cast<T>(*number);
    }
    return true;
}

template<std::integral T> bool read_opt_int(json::Value const* value, std::optional<T>& out)
{
    out.reset();
    if (!value || value->is_null())
        return true;
    T number {};
    if (!read_int(value, number))
        return false;
    out = number;
    return true;
}

inline bool read_i64(json::Value const* value, std::int64_t& out)
{
    return read_int(value, out);
}
inline bool read_opt_i64(json::Value const* value, std::optional<std::int64_t>& out)
{
    return read_opt_int(value, out);
}

// One declared member of a record: its key and how its value is stored.
template<typename Record> struct MemberReader {
    std::string_view key;
    bool (*read)(Record& record, json::Value const* value); // value nullptr: absent
};

// Finds the declared members of `record`, an object or the array form, in declaration order:
// found[i] is the value of keys[i] or nullptr. False when `record` is neither, a declared key occurs
// twice, or the array does not hold exactly one element per member.
bool locate_members(
    json::Value const& record, std::span<std::string_view const> keys, std::span<json::Value const*> found);

template<typename Record, std::size_t N>
std::optional<Record> read_record(json::Value const& value, MemberReader<Record> const (&members)[N])
{
    std::string_view keys[N];
    for (std::size_t i = 0; i < N; ++i)
        keys[i] = members[i].key;
    json::Value const* found[N] {};
    if (!locate_members(value, keys, found))
        return std::nullopt;
    Record record {};
    for (std::size_t i = 0; i < N; ++i)
        if (!members[i].read(record, found[i]))
            return std::nullopt;
    return record;
}

// A required nested record.
template<typename Record, std::size_t N>
bool read_nested(json::Value const* value, Record& out, MemberReader<Record> const (&members)[N])
{
    if (!value)
        return false;
    auto record = read_record(*value, members);
    if (!record)
        return false;
    out = std::move(*record);
    return true;
}

// An optional nested record: absent or null is none.
template<typename Record, std::size_t N>
bool read_opt_nested(json::Value const* value, std::optional<Record>& out, MemberReader<Record> const (&members)[N])
{
    out.reset();
    if (!value || value->is_null())
        return true;
    out = read_record(*value, members);
    return out.has_value();
}

// An array whose every element is the record.
template<typename Record, std::size_t N>
bool read_record_list(json::Value const* value, std::vector<Record>& out, MemberReader<Record> const (&members)[N])
{
    if (!value || !value->is_array())
        return false;
    out.clear();
    out.reserve(value->elements.size());
    for (auto const& element : value->elements) {
        auto record = read_record(element, members);
        if (!record)
            return false;
        out.push_back(std::move(*record));
    }
    return true;
}

struct ApiErrorBody {
    std::optional<std::string> code;
    std::optional<std::string> message;
};

bool read_api_error_body(json::Value const* value, std::optional<ApiErrorBody>& out);

template<typename Data> struct ApiEnvelope {
    bool ok { false };
    std::optional<Data> data; // none: absent or null
    std::optional<ApiErrorBody> error;
};

// Reads a present, non-null `data`; nullopt makes the whole body unreadable.
template<typename Data> using DataReader = std::optional<Data> (*)(json::Value const& data);

// `data` as any JSON value: plain requests and error answers.
std::optional<json::Value> read_any_data(json::Value const& data);

// The envelope's own members; `data` is left to the caller's reader.
struct RawEnvelope {
    bool ok { false };
    json::Value const* data { nullptr }; // nullptr: absent or null
    std::optional<ApiErrorBody> error;
};
std::optional<RawEnvelope> read_raw_envelope(json::Value const& body);

// The envelope of a received answer with `data` read by `read_data`. nullopt (unreadable) for a body
// that was not received whole, is not one JSON value, breaks the envelope's rules, or whose `data`
// breaks the result record's rules.
template<typename Data>
std::optional<ApiEnvelope<Data>> read_api_envelope(HttpResponse const& response, DataReader<Data> read_data)
{
    if (!response.body_complete)
        return std::nullopt;
    auto body = json::parse(response.body);
    if (!body)
        return std::nullopt;
    // The parsed body may hold key material (a login answer's backend key); the readers copy out what
    // they keep, and the document is wiped on every path.
    json::WipeOnExit wipe_body(*body);
    auto raw = read_raw_envelope(*body);
    if (!raw)
        return std::nullopt;
    ApiEnvelope<Data> envelope;
    envelope.ok = raw->ok;
    envelope.error = std::move(raw->error);
    if (raw->data) {
        envelope.data = read_data(*raw->data);
        if (!envelope.data)
            return std::nullopt;
    }
    return envelope;
}

// The user message for an optional error body, always Plain: a code of the table gives its message;
// otherwise a non-empty service message as received; otherwise "服务请求失败，请稍后重试".
UserMessage api_error_message(std::optional<ApiErrorBody> const& error);

// The user message for an answer whose status is outside 200..299: api_error_message of a readable
// envelope (whatever `ok` and `data` say), else "服务请求被拒绝，请稍后重试".
UserMessage error_from_response(HttpResponse const& response);

inline bool is_success_status(unsigned status)
{
    return status >= 200 && status <= 299;
}

// The outcome of one answer: for 2xx, `data` of an `ok` envelope ("服务响应格式无效" when unreadable,
// "服务响应缺少数据" without data) or the error's message when not `ok`; for other statuses,
// error_from_response.
template<typename Data> Result<Data> read_api_response(HttpResponse const& response, DataReader<Data> read_data)
{
    if (!is_success_status(response.status))
        return fail(error_from_response(response));
    auto envelope = read_api_envelope(response, read_data);
    if (!envelope)
        return fail(kResponseInvalidText);
    if (!envelope->ok)
        return fail(api_error_message(envelope->error));
    if (!envelope->data)
        return fail(kResponseMissingDataText);
    return std::move(*envelope->data);
}

} // namespace tolvaren::api
