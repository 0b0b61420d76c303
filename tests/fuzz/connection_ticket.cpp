// The connection ticket of the ticket answer. The reader must agree with the record rules, keep the
// ticket text, and the protocol check must pass exactly protocol 1.
#include "fuzz_support.h"

#include "realtime/envelope.h"

namespace {

using tolvaren::fuzz::Field;
using tolvaren::fuzz::FieldRule;

constexpr FieldRule kTicket[] = { { "ticket", Field::String }, { "protocolVersion", Field::Int32 } };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const document = tolvaren::util::json::parse(tolvaren::fuzz::as_text(data, size));
    if (!document)
        return 0;
    auto const ticket = tolvaren::realtime::parse_connection_ticket(*document);
    FUZZ_CHECK(ticket.has_value() == tolvaren::fuzz::record_readable(*document, kTicket));
    if (!ticket)
        return 0;
    FUZZ_CHECK(ticket->ticket == tolvaren::fuzz::field_value(*document, "ticket", 0)->text);
    auto const protocol
        = tolvaren::util::json::parse_i64(tolvaren::fuzz::field_value(*document, "protocolVersion", 1)->text);
    FUZZ_CHECK(protocol == ticket->protocolVersion);
    auto const checked = tolvaren::realtime::check_ticket_protocol(*ticket);
    FUZZ_CHECK(checked.has_value() == (ticket->protocolVersion == 1));
    if (!checked)
        FUZZ_CHECK(checked.error().text == tolvaren::realtime::kProtocolMismatchText);
    return 0;
}
