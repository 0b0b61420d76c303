/*
 * Converts realtime envelopes to and from JSON text, reads the connection ticket, and derives the
 * channel address. Incoming records go through api::read_record with a table of member readers.
 * Each reader stores one member into the target struct and returns false to refuse the whole
 * record. Outgoing envelopes are written member by member in the same order as the table, and the
 * address is built from the API client's base URL.
 */
#include "realtime/envelope.h"

#include "api/api_client.h"
#include "api/envelope.h"
#include "util/time.h"
#include "util/uuid.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace tolvaren::realtime {

namespace {

using util::json::Value;

bool read_protocol(RealtimeEnvelope& envelope, Value const* value)
{
    return api::read_int(value, envelope.protocol);
}
bool read_type(RealtimeEnvelope& envelope, Value const* value)
{
    return api::read_string(value, envelope.type);
}
bool read_message_id(RealtimeEnvelope& envelope, Value const* value)
{
    return api::read_string(value, envelope.messageId);
}
bool read_correlation_id(RealtimeEnvelope& envelope, Value const* value)
{
    return api::read_opt_string(value, envelope.correlationId);
}
bool read_seq(RealtimeEnvelope& envelope, Value const* value)
{
    return api::read_opt_i64(value, envelope.seq);
}
bool read_sent_at(RealtimeEnvelope& envelope, Value const* value)
{
    return api::read_string(value, envelope.sentAt);
}
// Required, but null is a payload like any other.
bool read_payload(RealtimeEnvelope& envelope, Value const* value)
{
    // A null pointer is refused, so the record fails without a payload; any value that is present,
    // JSON null included, is copied into the envelope.
    if (!value)
        return false;
    envelope.payload = *value;
    return true;
}

// The rows follow the member order of RealtimeEnvelope, which is also the order serialize_envelope
// writes.
constexpr api::MemberReader<RealtimeEnvelope> kEnvelopeMembers[] = {
    { "protocol", read_protocol },
    { "type", read_type },
    { "messageId", read_message_id },
    { "correlationId", read_correlation_id },
    { "seq", read_seq },
    { "sentAt", read_sent_at },
    { "payload", read_payload },
};

bool read_ticket(ConnectionTicket& ticket, Value const* value)
{
    return api::read_string(value, ticket.ticket);
}
bool read_protocol_version(ConnectionTicket& ticket, Value const* value)
{
    return api::read_int(value, ticket.protocolVersion);
}

constexpr api::MemberReader<ConnectionTicket> kTicketMembers[] = {
    { "ticket", read_ticket },
    { "protocolVersion", read_protocol_version },
};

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
    auto envelope = api::read_record(*document, kEnvelopeMembers);
    if (!envelope)
        return fail(kInvalidFrameText);
    // This is checked only after the record has been read. An envelope with protocol 2 and every
    // member valid gives the mismatch text, while protocol 2 together with a member the reader
    // refuses gives the invalid-frame text.
    if (envelope->protocol != PROTOCOL_VERSION)
        return fail(kProtocolMismatchText);
    return std::move(*envelope);
}

std::optional<ConnectionTicket> parse_connection_ticket(Value const& data)
{
    // Only the shape is checked here, so a ticket of another protocol version still parses;
    // check_ticket_protocol compares the version afterwards.
    return api::read_record(data, kTicketMembers);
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
    // This is checked after the scheme swap, so an http or https URI with no authority or with an
    // empty host is still refused.
    if (!url.has_authority() || url.host().empty())
        return fail(kBadServiceConfigText);
    // The base's path, query and fragment are dropped. For example, an https base on port 8443
    // with path /v1 and a query becomes wss on the same host and port 8443, with path
    // /ws/collection and nothing after it.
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
