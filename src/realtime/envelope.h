// The realtime envelope: one JSON object per WebSocket text frame, in both directions, plus the
// connection ticket that opens the channel and the WebSocket address derived from the base URL.
#pragma once

#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaren::api {
struct ApiClient;
}

namespace tolvaren::realtime {

inline constexpr std::int32_t PROTOCOL_VERSION = 1;

inline constexpr char kEnvelopeBuildFailedText[] = "实时通道消息生成失败";
inline constexpr char kEnvelopeWriteFailedText[] = "实时通道写入失败";
inline constexpr char kInvalidFrameText[] = "收到无效实时通道消息";
inline constexpr char kProtocolMismatchText[] = "实时通道协议版本不兼容";
inline constexpr char kBadServiceConfigText[] = "客户端服务配置无效";

struct RealtimeEnvelope {
    std::int32_t protocol { PROTOCOL_VERSION };
    std::string type;
    std::string messageId;
    std::optional<std::string> correlationId;
    std::optional<std::int64_t> seq;
    std::string sentAt;
    util::json::Value payload;
};

struct ConnectionTicket {
    std::string ticket;
    std::int32_t protocolVersion { 0 };
};

// The compact text of one outgoing envelope: members in declaration order, correlationId and seq left
// out when not given, sentAt taken from the clock now, payload object keys in ascending byte order.
Result<std::string> serialize_envelope(std::string_view type, std::string_view message_id,
    std::optional<std::string_view> correlation_id, std::optional<std::int64_t> seq, util::json::Value const& payload);

// Reads one received text frame strictly: unknown keys skipped, a declared key twice, a missing
// required member, a wrong type or trailing text refused ("收到无效实时通道消息"); the array form in
// declaration order is accepted. A protocol other than 1 gives "实时通道协议版本不兼容".
Result<RealtimeEnvelope> read_envelope(std::string_view frame_text);

// The reader of the ticket response's `data` (present and not null): the ticket for an object or the
// array form; nullopt, which makes the whole answer "服务响应格式无效", for anything else.
std::optional<ConnectionTicket> parse_connection_ticket(util::json::Value const& data);

// "实时通道协议版本不兼容" unless the service speaks protocol 1.
Result<void> check_ticket_protocol(ConnectionTicket const&);

// wss://host[:port]/ws/collection from an https base URL (ws from http); "客户端服务配置无效" otherwise.
Result<std::string> realtime_url(api::ApiClient const&);
Result<std::string> realtime_url_from_base(std::string_view base_url);

// A fresh UUID version 4 from the system random source, lower-case and hyphenated (36 characters).
std::string uuid_string();

util::json::Value json_string(std::string_view text);

} // namespace tolvaren::realtime
