#include "realtime/envelope.h"

#include "api/api_client.h"
#include "realtime/details/record.h"
#include "util/time.h"
#include "util/uuid.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <limits>

namespace tolvaren::realtime {

namespace {

using details::FieldSpec;
using details::Presence;
using util::json::Value;

constexpr FieldSpec kEnvelopeFields[] = {
    { "protocol", Presence::Required },
    { "type", Presence::Required },
    { "messageId", Presence::Required },
    { "correlationId", Presence::Optional },
    { "seq", Presence::Optional },
    { "sentAt", Presence::Required },
    { "payload", Presence::RequiredNullable },
};

constexpr FieldSpec kTicketFields[] = {
    { "ticket", Presence::Required },
    { "protocolVersion", Presence::Required },
};

constexpr auto kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr auto kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr auto kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();

} // namespace

Result<std::string> serialize_envelope(std::string_view type, std::string_view message_id,
    std::optional<std::string_view> correlation_id, std::optional<std::int64_t> seq, Value const& payload)
{
    util::json::Writer writer;
    writer.begin_object().key("protocol").integer(PROTOCOL_VERSION).key("type").string(type);
    writer.key("messageId").string(message_id);
    if (correlation_id)
        writer.key("correlationId").string(*correlation_id);
    if (seq)
        writer.key("seq").integer(*seq);
    writer.key("sentAt").string(util::now_rfc3339());
    writer.key("payload").value(payload, util::json::KeyOrder::Ascending);
    writer.end_object();
    return writer.take();
}

Result<RealtimeEnvelope> read_envelope(std::string_view frame_text)
{
    auto document = util::json::parse(frame_text);
    if (!document)
        return fail(kInvalidFrameText);
    auto fields = details::record_fields(*document, kEnvelopeFields);
    if (!fields)
        return fail(kInvalidFrameText);
    auto const& f = *fields;
    auto protocol = details::read_integer(*f[0], kInt32Min, kInt32Max);
    if (!protocol || !f[1]->is_string() || !f[2]->is_string() || !f[5]->is_string())
        return fail(kInvalidFrameText);
    if (f[3] && !f[3]->is_string())
        return fail(kInvalidFrameText);
    std::optional<std::int64_t> seq;
    if (f[4]) {
        seq = details::read_integer(*f[4], kInt64Min, kInt64Max);
        if (!seq)
            return fail(kInvalidFrameText);
    }
    if (*protocol != PROTOCOL_VERSION)
        return fail(kProtocolMismatchText);
    RealtimeEnvelope envelope;
    envelope.protocol = static_cast<std::int32_t>(*protocol);
    envelope.type = f[1]->text;
    envelope.messageId = f[2]->text;
    if (f[3])
        envelope.correlationId = f[3]->text;
    envelope.seq = seq;
    envelope.sentAt = f[5]->text;
    envelope.payload = *f[6];
    return envelope;
}

Result<std::optional<ConnectionTicket>> parse_connection_ticket(Value const& data)
{
    if (data.is_null())
        return std::optional<ConnectionTicket> {};
    auto fields = details::record_fields(data, kTicketFields);
    if (!fields)
        return fail(kBadResponseText);
    auto const& f = *fields;
    auto version = details::read_integer(*f[1], kInt32Min, kInt32Max);
    if (!f[0]->is_string() || !version)
        return fail(kBadResponseText);
    return std::optional<ConnectionTicket>(ConnectionTicket { f[0]->text, static_cast<std::int32_t>(*version) });
}

Result<void> check_ticket_protocol(ConnectionTicket const& ticket)
{
    if (ticket.protocolVersion != PROTOCOL_VERSION)
        return fail(kProtocolMismatchText);
    return {};
}

Result<std::string> realtime_url_from_base(std::string_view base_url)
{
    auto parsed = boost::urls::parse_uri(base_url);
    if (!parsed)
        return fail(kBadServiceConfigText);
    boost::urls::url url(*parsed);
    if (url.scheme() == "http")
        url.set_scheme("ws");
    else if (url.scheme() == "https")
        url.set_scheme("wss");
    else
        return fail(kBadServiceConfigText);
    if (!url.has_authority() || url.host().empty())
        return fail(kBadServiceConfigText);
    url.set_path("/ws/collection");
    url.remove_query();
    url.remove_fragment();
    return std::string(url.buffer());
}

Result<std::string> realtime_url(api::ApiClient const& api)
{
    return realtime_url_from_base(api.base_url);
}

std::string uuid_string()
{
    return util::uuid_v4_string();
}

Value json_string(std::string_view text)
{
    return Value::from_string(std::string(text));
}

} // namespace tolvaren::realtime
