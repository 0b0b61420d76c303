// One received realtime text frame. The reader must agree with the record rules (protocol a signed
// 32-bit integer that must be 1); an accepted envelope written back by the client's own writer reads
// as the same envelope, and so does its array form; and text after the value is refused.
#include "fuzz_support.h"

#include "realtime/envelope.h"

namespace {

using tolvaren::fuzz::Field;
using tolvaren::fuzz::FieldRule;
using tolvaren::realtime::RealtimeEnvelope;
namespace json = tolvaren::util::json;

// Each rule's position is the index given to field_value below: protocol 0, sentAt 5. payload may
// hold any value, null included.
constexpr FieldRule kEnvelope[] = {
    { "protocol", Field::Int32 },
    { "type", Field::String },
    { "messageId", Field::String },
    { "correlationId", Field::OptString },
    { "seq", Field::OptInt64 },
    { "sentAt", Field::String },
    { "payload", Field::AnyOrNull },
};

// Compares every member except sentAt, since serialize_envelope takes no sentAt. The payloads are
// compared as written text; when the read copy came through the client's writer, its keys come
// back ascending, so the original is written sorted to match.
void check_same(RealtimeEnvelope const& read, RealtimeEnvelope const& original, bool payload_sorted)
{
    FUZZ_CHECK(read.protocol == 1 && read.type == original.type && read.messageId == original.messageId);
    FUZZ_CHECK(read.correlationId == original.correlationId && read.seq == original.seq);
    auto const expected
        = json::write(original.payload, payload_sorted ? json::KeyOrder::Ascending : json::KeyOrder::AsStored);
    FUZZ_CHECK(json::write(read.payload) == expected);
}

// Writes the seven values as one JSON array in rule order, with null for an absent correlationId
// or seq, so the reader must accept this form too and keep the payload's stored key order.
std::string array_form(RealtimeEnvelope const& envelope)
{
    json::Writer writer;
    writer.begin_array().integer(envelope.protocol).string(envelope.type).string(envelope.messageId);
    if (envelope.correlationId)
        writer.string(*envelope.correlationId);
    else
        writer.null();
    if (envelope.seq)
        writer.integer(*envelope.seq);
    else
        writer.null();
    writer.string(envelope.sentAt).value(envelope.payload).end_array();
    return writer.take();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = tolvaren::fuzz::as_text(data, size);
    auto const envelope = tolvaren::realtime::read_envelope(text);
    auto const document = json::parse(text);
    bool const readable = document && tolvaren::fuzz::record_readable(*document, kEnvelope);
    // Text that is not JSON or breaks any rule must fail with the invalid-frame message.
    if (!readable) {
        FUZZ_CHECK(!envelope && envelope.error().text == tolvaren::realtime::kInvalidFrameText);
        return 0;
    }
    auto const protocol = json::parse_i64(tolvaren::fuzz::field_value(*document, "protocol", 0)->text);
    // A readable frame whose protocol is anything but 1, such as 2 or -1, must fail with the
    // mismatch message instead.
    if (protocol != 1) {
        FUZZ_CHECK(!envelope && envelope.error().text == tolvaren::realtime::kProtocolMismatchText);
        return 0;
    }
    FUZZ_CHECK(envelope.has_value());
    FUZZ_CHECK(envelope->sentAt == tolvaren::fuzz::field_value(*document, "sentAt", 5)->text);

    // The view points into envelope, which lives until the end of this call.
    std::optional<std::string_view> correlation;
    if (envelope->correlationId)
        correlation = *envelope->correlationId;
    auto const written = tolvaren::realtime::serialize_envelope(
        envelope->type, envelope->messageId, correlation, envelope->seq, envelope->payload);
    FUZZ_CHECK(written.has_value());
    auto const reread = tolvaren::realtime::read_envelope(*written);
    FUZZ_CHECK(reread.has_value());
    check_same(*reread, *envelope, true);

    auto const from_array = tolvaren::realtime::read_envelope(array_form(*envelope));
    FUZZ_CHECK(from_array.has_value() && from_array->sentAt == envelope->sentAt);
    check_same(*from_array, *envelope, false);

    // Any trailing text after a readable value, here " x", makes the whole frame invalid.
    auto const trailing = tolvaren::realtime::read_envelope(std::string(text) + " x");
    FUZZ_CHECK(!trailing && trailing.error().text == tolvaren::realtime::kInvalidFrameText);
    return 0;
}
