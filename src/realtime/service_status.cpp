/*
 * Turns the payloads of SERVICE_STATUS and ERROR envelopes into the client's status and a user
 * message. parse_service_status reads each member through type-checked helpers and keeps a default
 * wherever a member is absent or has another type. realtime_error_message handles BAD_REQUEST
 * first by pulling an item limit out of the service's detail text. Other codes are looked up in a
 * fixed table, and anything else falls back to a general failure text.
 */
#include "realtime/service_status.h"

#include "util/ascii.h"
#include "util/payload.h"
#include "util/text.h"

#include <string_view>

namespace tolvaren::realtime {

namespace {

using util::json::Value;
namespace payload = util::payload;

constexpr std::string_view kItemLimitPrefix = "itemIds exceed configured limit ";
constexpr char kBadRequestText[] = "提交内容不符合要求，请检查后重试";
constexpr char kDefaultErrorText[] = "任务提交失败，请稍后重试";

struct CodeMessage {
    std::string_view code;
    std::string_view message;
};

// The table is searched in order for an exact code match. Several codes share one message, and a
// code not listed gives kDefaultErrorText.
constexpr CodeMessage kErrorTable[] = {
    { "SERVER_BUSY", "服务繁忙，请稍后重试" },
    { "COLLECTION_SERVICE_BUSY", "服务繁忙，请稍后重试" },
    { "RISK_LOCKED", "当前设备暂不可用，请联系管理员" },
    { "DEVICE_BLOCKED", "当前设备暂不可用，请联系管理员" },
    { "RATE_LIMITED", "提交过于频繁，请稍后重试" },
    { "AUTH_EXPIRED", "登录已过期，请重新登录" },
    { "ACCOUNT_EXPIRED", "账号已到期" },
    { "QUOTA_EXHAUSTED", "当前账号额度不足" },
    { "DEVICE_MISMATCH", "当前 Key 的设备授权不可用" },
    { "DEVICE_LIMIT_EXCEEDED", "当前 Key 的设备授权不可用" },
    { "PAYLOAD_TOO_LARGE", "提交商品数量过多，请减少后重试" },
    { "COLLECTION_QUEUE_FULL", "全局排队队列已满，请稍后重试" },
    { "CLIENT_VERSION_OBSOLETE", "客户端版本过低，请更新后重试" },
    { "COLLECTION_NOT_ACCEPTING", "服务当前暂停接收新任务" },
    { "COLLECTION_CONFIG_INVALID", "服务配置异常，请联系管理员" },
    { "COLLECTION_REQUEST_CONFLICT", "重复提交内容不一致，请重新提交" },
    { "COLLECTION_ACCOUNT_QUEUE_OCCUPIED", "当前账号已有一个排队任务，请等待开始或先撤销" },
};

// A member that is absent or is not a JSON boolean, such as the string "true", gives nullopt.
std::optional<bool> member_bool(Value const& value, std::string_view key)
{
    auto const* member = payload::member(value, key);
    if (!member || !member->is_bool())
        return std::nullopt;
    return member->boolean;
}

std::optional<std::int64_t> member_int(Value const& value, std::string_view key)
{
    auto const* member = payload::member(value, key);
    if (!member || !member->is_number())
        return std::nullopt;
    return payload::as_int64(*member);
}

// "200", " 200 ", "+200", "00200" give 200; 0, signs other than a leading "+", other characters and
// values above the unsigned 64-bit maximum give nothing.
std::optional<std::uint64_t> item_limit(std::string_view detail)
{
    // For the detail "itemIds exceed configured limit 200", the rest is "200" and the result is
    // 200. The prefix match is case-sensitive and includes its trailing space.
    if (detail.size() < kItemLimitPrefix.size() || !detail.starts_with(kItemLimitPrefix))
        return std::nullopt;
    auto rest = util::trim_white_space(detail.substr(kItemLimitPrefix.size()));
    if (rest.starts_with('+'))
        rest.remove_prefix(1);
    auto value = util::parse_decimal(rest, util::LeadingZeros::Allowed);
    // A limit of 0 is refused, so such a detail falls back to kBadRequestText.
    if (!value || *value == 0)
        return std::nullopt;
    return value;
}

} // namespace

shell::ServiceStatus parse_service_status(Value const& value)
{
    shell::ServiceStatus status;
    status.available = member_bool(value, "available").value_or(false);
    status.status = payload::json_str_or(value, "status", "UNKNOWN");
    status.reasonCode = payload::json_opt_str(value, "reasonCode");
    status.restUntil = payload::json_opt_str(value, "restUntil");
    status.availabilityVersion = member_int(value, "availabilityVersion");
    auto max_items = member_int(value, "maxItemsPerClientRequest");
    // Only a limit of at least 1 is kept; 0 or -5 leaves maxItemsPerClientRequest unset.
    if (max_items && *max_items >= 1)
        status.maxItemsPerClientRequest = max_items;
    status.professionalParserAvailable = member_bool(value, "professionalParserAvailable");
    return status;
}

std::string realtime_error_message(Value const& value)
{
    if (!value.is_object())
        return kDefaultErrorText;
    // An absent code reads as empty, which matches no row and ends at kDefaultErrorText.
    auto code = payload::json_str_or(value, "code", "");
    auto detail = payload::json_str_or(value, "detail", "");
    if (code == "BAD_REQUEST") {
        auto limit = item_limit(detail);
        if (!limit)
            return kBadRequestText;
        return "单次最多提交 " + std::to_string(*limit) + " 个商品 ID，请分批提交";
    }
    for (auto const& row : kErrorTable)
        if (row.code == code)
            return std::string(row.message);
    return kDefaultErrorText;
}

} // namespace tolvaren::realtime
