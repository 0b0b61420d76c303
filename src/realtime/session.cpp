#include "realtime/session.h"

#include "api/envelope.h"
#include "api/signing.h"
#include "platform/notifications.h"
#include "realtime/details/event_writer.h"
#include "realtime/details/hub.h"
#include "realtime/details/websocket.h"
#include "realtime/envelope.h"
#include "realtime/service_status.h"
#include "shell/app_state.h"
#include "shell/runtime.h"
#include "shell/snapshot.h"
#include "store/job_store.h"
#include "util/compiler.h"
#include "util/payload.h"
#include "util/time.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>

namespace tolvaren::realtime {

namespace net = boost::asio;
using details::EventWriter;
using details::Frame;
using details::Hub;
using details::QueuedEvent;
using details::Source;
using details::SourceRotation;
using details::WebSocket;
using util::json::Value;

namespace {

// The attempt's end when there is no session to connect with, or it could not be refreshed: the
// supervisor signs out.
std::unexpected<UserMessage> session_expired()
{
    return fail(kSessionExpiredReason, FailureKind::SessionExpired);
}

// A waiting submission, keyed by the messageId of its JOB_SUBMIT.
struct PendingSubmit {
    std::string request_id;
    std::string client_job_id;
    std::vector<std::string> item_ids;
    api::OneShotSender<api::SubmitReply> respond_to;
};
using PendingSubmits = std::unordered_map<std::string, PendingSubmit>;

std::optional<PendingSubmit> take_pending_submit(PendingSubmits& pending, std::string const& key)
{
    auto found = pending.find(key);
    if (found == pending.end())
        return std::nullopt;
    auto entry = std::move(found->second);
    pending.erase(found);
    return entry;
}

// False when the submitter stopped waiting; the result is then released.
bool reply_submit(api::OneShotSender<api::SubmitReply>& respond_to, api::SubmitReply result)
{
    auto sender = std::move(respond_to);
    return sender.send(std::move(result));
}

// Answers every entry with a copy of `message` and leaves the table empty.
void fail_pending_submits(PendingSubmits& pending, std::string const& message)
{
    auto entries = std::move(pending);
    pending.clear();
    for (auto& [key, entry] : entries)
        reply_submit(entry.respond_to, fail(message));
}

struct Attempt {
    Attempt(TaskContext& task_, shell::AppState& state_, api::SharedSession session_, WebSocket& socket_)
        : task(task_)
        , state(state_)
        , session(std::move(session_))
        , socket(socket_)
        , auth_message_id(uuid_string())
    {
    }
    TaskContext& task;
    shell::AppState& state;
    api::SharedSession session; // the session in use
    WebSocket& socket;
    std::string auth_message_id;
    PendingSubmits pending;
    std::shared_ptr<EventWriter> writer; // made with the loop
    // Whether acknowledgements can still be written: not once the end of the connection has been
    // read (the WebSocket has answered a Close frame and shut down inside that read), nor after one
    // could not be written, whose text then ends the attempt.
    bool can_acknowledge { true };
    std::optional<UserMessage> acknowledge_failure;
};

using Step = Result<void>; // success: go on with the next round

net::awaitable<Result<void>> send_envelope(WebSocket& socket, std::string_view type, std::string const& message_id,
    std::optional<std::string_view> correlation_id, std::optional<std::int64_t> seq, Value const& payload)
{
    auto text = CO_TRY(serialize_envelope(type, message_id, correlation_id, seq, payload));
    auto written = co_await socket.write_text(std::move(text));
    co_return written;
}

// Payloads are built outside the coroutines: g++ 12 destroys aggregate temporaries made inside a
// coroutine twice.
Value time_payload()
{
    return Value::object({ { "clientTime", json_string(util::now_rfc3339()) } });
}

Value ticket_payload(std::string const& ticket)
{
    return Value::object({ { "ticket", json_string(ticket) } });
}

Value hello_payload(std::vector<Value> cursors)
{
    return Value::object({ { "jobCursors", Value::array(std::move(cursors)) } });
}

Value ack_payload(std::string const& job_id, std::int64_t seq)
{
    return Value::object({ { "jobId", json_string(job_id) }, { "seq", Value::from_integer(seq) } });
}

Value submit_payload(std::string const& client_job_id, std::vector<std::string> const& item_ids,
    std::string const& parser_edition, std::string const& request_id)
{
    std::vector<Value> items;
    items.reserve(item_ids.size());
    for (auto const& id : item_ids)
        items.push_back(json_string(id));
    return Value::object({
        { "clientJobId", json_string(client_job_id) },
        { "itemIds", Value::array(std::move(items)) },
        { "parserEdition", json_string(parser_edition) },
        { "requestId", json_string(request_id) },
        { "requiredCapabilityFlags", Value::from_integer(REQUIRED_CAPABILITY_FLAGS) },
    });
}

PendingSubmit make_pending(std::string request_id, std::string client_job_id, api::SubmitCommand& command)
{
    PendingSubmit entry;
    entry.request_id = std::move(request_id);
    entry.client_job_id = std::move(client_job_id);
    entry.item_ids = std::move(command.item_ids);
    entry.respond_to = std::move(command.respond_to);
    return entry;
}

Result<api::HttpRequest> ticket_request(api::ApiClient const& client, api::Session const& session)
{
    api::ApiRequest request { client, session, "POST", "/api/connection-tickets/client", std::nullopt, std::nullopt,
        {} };
    return api::build_signed_request(request);
}

void announce_completed(std::shared_ptr<shell::AppState> state, std::string job_id, details::CompletedJob const& job)
{
    auto body = notification_body(job.success_count, job.failed_count);
    {
        std::lock_guard lock(state->notified_jobs.mutex);
        if (!state->notified_jobs.value.insert(job_id).second)
            return; // a job is announced once per process
    }
    net::post(shell::async_runtime(), [state = std::move(state), job_id = std::move(job_id), body = std::move(body)] {
        auto shown = platform::show_notification(kNotificationTitle, body);
        if (!shown) {
            // Not reported; a later JOB_TERMINAL of the job may announce it again.
            std::lock_guard lock(state->notified_jobs.mutex);
            state->notified_jobs.value.erase(job_id);
        }
    });
}

net::awaitable<Step> handle_submit_command(Attempt& attempt, api::SubmitCommand command)
{
    if (shell::client_snapshot(attempt.state).status.connection_phase != shell::kPhaseOnline) {
        reply_submit(command.respond_to, fail(kNotReadyText));
        co_return Step {};
    }
    auto message_id = uuid_string();
    auto request_id = uuid_string();
    auto client_job_id = uuid_string();
    auto payload = submit_payload(client_job_id, command.item_ids, command.parser_edition, request_id);
    auto written
        = co_await send_envelope(attempt.socket, "JOB_SUBMIT", message_id, std::nullopt, std::nullopt, payload);
    CO_TRY(std::move(written)); // the command goes with its reply channel unanswered
    attempt.pending.insert_or_assign(
        std::move(message_id), make_pending(std::move(request_id), std::move(client_job_id), command));
    co_return Step {};
}

Step handle_submit_ok(Attempt& attempt, RealtimeEnvelope const& envelope)
{
    auto entry = take_pending_submit(attempt.pending, envelope.correlationId.value_or(""));
    if (!entry)
        return {};
    std::optional<std::string> job_id;
    if (auto const* member = util::payload::member(envelope.payload, "jobId"); member && member->is_string())
        job_id = member->text;
    auto required = store::require_submit_job_id(std::move(job_id));
    if (!required)
        return fail(required.error()); // the entry goes unanswered: its reply channel closes
    auto record = store::record_submitted_job(*attempt.state.store, attempt.session->owner_scope, *required,
        entry->request_id, entry->client_job_id, envelope.payload, entry->item_ids);
    if (record)
        shell::emit_job_event(attempt.state, *record);
    reply_submit(entry->respond_to, std::move(record));
    return {};
}

void handle_error(Attempt& attempt, RealtimeEnvelope const& envelope)
{
    if (!envelope.correlationId)
        return;
    auto entry = take_pending_submit(attempt.pending, *envelope.correlationId);
    if (!entry)
        return;
    reply_submit(entry->respond_to, fail(realtime_error_message(envelope.payload)));
}

// A job event for the store, or the text that ends the attempt when it names no job or no seq.
Result<QueuedEvent> read_job_event(RealtimeEnvelope& envelope)
{
    auto const* job_id = util::payload::member(envelope.payload, "jobId");
    if (!job_id || !job_id->is_string())
        return fail(kEventWithoutJobIdText);
    if (!envelope.seq)
        return fail(kEventWithoutSeqText);
    return QueuedEvent { std::move(envelope.type), *envelope.seq, job_id->text, std::move(envelope.messageId),
        std::move(envelope.payload) };
}

// Acknowledges the job events the writer has handed back, in arrival order; each has been written
// and its job shown to the page. Only a failing database leaves an event unacknowledged (and ends the
// attempt), so that the service sends it again. An event the store refuses (a seq not above 0, a
// progress event without its item) would be refused on every arrival: left unacknowledged, it would
// end every attempt and hold back every event behind it. It is acknowledged, and it changed nothing.
//
// A job an event completes is announced after its acknowledgement, and also when the acknowledgement
// cannot be written: the event is committed, the next connection's cursors tell the service so, and
// the service never sends it again, so this is the only moment the job can be announced. An
// acknowledgement that cannot be written ends the attempt once the events handed back are announced.
net::awaitable<Step> acknowledge_written(Attempt& attempt)
{
    auto written = attempt.writer->take_written();
    for (auto& event : written) {
        if (!event.outcome && store::is_database_failure(event.outcome.error()))
            co_return fail(attempt.acknowledge_failure.value_or(event.outcome.error()));
        if (attempt.can_acknowledge) {
            auto payload = ack_payload(event.job_id, event.seq);
            auto sent = co_await send_envelope(
                attempt.socket, "JOB_EVENT_ACK", uuid_string(), event.message_id, event.seq, payload);
            if (!sent) {
                attempt.can_acknowledge = false;
                attempt.acknowledge_failure = sent.error();
            }
        }
        if (event.outcome && *event.outcome)
            announce_completed(attempt.task.state, event.job_id, **event.outcome);
    }
    if (attempt.acknowledge_failure)
        co_return fail(*attempt.acknowledge_failure);
    co_return Step {};
}

// How far acknowledge_until goes.
enum class Until {
    WriterHasRoom, // the writer has room for another event
    WriterIsEmpty, // the writer has handed back every event it was given, and each is acknowledged
};

// Acknowledges what the writer hands back until `until` holds.
net::awaitable<Step> acknowledge_until(Attempt& attempt, Hub& hub, Until until)
{
    auto& writer = *attempt.writer;
    auto const waiting = [&] {
        return until == Until::WriterHasRoom ? writer.full() : writer.in_flight() > 0 || writer.has_written();
    };
    while (waiting()) {
        if (!writer.has_written()) {
            co_await hub.ready.wait();
            continue;
        }
        auto step = co_await acknowledge_written(attempt);
        CO_TRY(std::move(step));
    }
    co_return Step {};
}

net::awaitable<Step> handle_envelope(Attempt& attempt, RealtimeEnvelope envelope)
{
    if (envelope.type == "AUTH_OK") {
        // AUTH_OK repeats the messageId of the AUTH it answers; its correlationId is not looked at.
        if (envelope.messageId != attempt.auth_message_id)
            co_return fail(kAuthReplyInvalidText);
        auto cursors = CO_TRY(store::list_job_cursors(*attempt.state.store, attempt.session->owner_scope));
        auto payload = hello_payload(std::move(cursors));
        auto written
            = co_await send_envelope(attempt.socket, "HELLO", uuid_string(), std::nullopt, std::nullopt, payload);
        co_return written;
    }
    if (envelope.type == "HELLO_ACK") {
        co_await set_phase_if_current(attempt.task, shell::kPhaseOnline);
        co_return Step {};
    }
    if (envelope.type == "JOB_SUBMIT_OK")
        co_return handle_submit_ok(attempt, envelope);
    if (envelope.type == "ERROR") {
        handle_error(attempt, envelope);
        co_return Step {};
    }
    if (envelope.type == "SERVICE_STATUS") {
        shell::set_service_status(attempt.state, parse_service_status(envelope.payload));
        co_return Step {};
    }
    if (envelope.type == "PING") {
        auto payload = time_payload();
        auto written
            = co_await send_envelope(attempt.socket, "PONG", uuid_string(), envelope.messageId, envelope.seq, payload);
        co_return written;
    }
    co_return Step {}; // PONG, the client's own types and anything unknown
}

net::awaitable<Step> handle_heartbeat(Attempt& attempt)
{
    // The session stored now, not the attempt's copy: a refresh or sign-out elsewhere counts.
    std::optional<std::int64_t> remaining;
    {
        auto guard = co_await attempt.state.session.lock_read();
        if (guard.session())
            remaining = guard.session()->expires_at - attempt.task.timing.unix_ms();
    }
    if (remaining && *remaining <= SESSION_REFRESH_MARGIN_MS) {
        fail_pending_submits(attempt.pending, kRenewingText);
        co_return fail(kSessionRefreshReason);
    }
    auto payload = time_payload();
    auto written = co_await send_envelope(attempt.socket, "PING", uuid_string(), std::nullopt, std::nullopt, payload);
    co_return written;
}

// The end of an attempt at the end of the connection, a read error or a Close frame.
Result<void> connection_ended(Frame::Kind kind)
{
    switch (kind) {
    case Frame::Kind::Closed:
        return fail(kClosedText);
    case Frame::Kind::Failed:
        return fail(kReadFailedText);
    default:
        return fail(kInterruptedText);
    }
}

// One frame of the service. The end of the connection ends the attempt; a job event goes to the
// event writer; anything else is handled once the job events before it are written and acknowledged.
TOLVAREN_BEGIN_ASIO_FRAME_FALSE_REPORT
net::awaitable<Step> handle_frame(Attempt& attempt, Hub& hub, Frame frame)
{
    if (frame.ends_connection()) {
        // No answer can reach a waiting submission any more. The job events read before the end come
        // first, as they would one message at a time: each is written and its job announced; only
        // their acknowledgements stay behind, for the next connection's cursors to carry.
        fail_pending_submits(attempt.pending, kInterruptedText);
        attempt.can_acknowledge = false;
        auto settled = co_await acknowledge_until(attempt, hub, Until::WriterIsEmpty);
        CO_TRY(std::move(settled));
        co_return connection_ended(frame.kind);
    }
    if (frame.kind != Frame::Kind::Text)
        co_return Step {}; // Binary frames change nothing
    auto envelope = read_envelope(frame.data);
    std::optional<Result<QueuedEvent>> job_event;
    if (envelope && store::is_job_event_type(envelope->type))
        job_event = read_job_event(*envelope);
    if (job_event && *job_event) {
        auto room = co_await acknowledge_until(attempt, hub, Until::WriterHasRoom);
        CO_TRY(std::move(room));
        attempt.writer->push(std::move(**job_event));
        co_return Step {};
    }
    // Whatever else arrives, and the end an unreadable message brings, comes after the job events
    // before it are written and acknowledged, as it would one message at a time.
    auto settled = co_await acknowledge_until(attempt, hub, Until::WriterIsEmpty);
    CO_TRY(std::move(settled));
    auto message = CO_TRY(std::move(envelope));
    if (job_event)
        co_return fail(job_event->error()); // a job event without its jobId or its seq
    auto step = co_await handle_envelope(attempt, std::move(message));
    co_return step;
}
TOLVAREN_END_ASIO_FRAME_FALSE_REPORT

// The loop over the sources; returns how the attempt ends.
net::awaitable<Result<void>> serve(Attempt& attempt, Hub& hub)
{
    SourceRotation rotation;
    for (;;) {
        auto chosen = rotation.next_ready(hub, attempt.writer->has_written());
        if (!chosen) {
            co_await hub.ready.wait();
            continue;
        }
        switch (*chosen) {
        case Source::Shutdown:
            if (take_shutdown(hub) == api::WatchChange::Changed && !attempt.task.shutdown.current())
                break;
            (void)co_await attempt.socket.close(); // its outcome changes nothing
            fail_pending_submits(attempt.pending, kClientExitedText);
            co_return Result<void> {};
        case Source::Heartbeat: {
            take_tick(hub);
            auto step = co_await handle_heartbeat(attempt);
            CO_TRY(std::move(step));
            break;
        }
        case Source::Command: {
            auto command = take_command(hub);
            if (!command)
                co_return Result<void> {}; // every sender is gone
            auto step = co_await handle_submit_command(attempt, std::move(*command));
            CO_TRY(std::move(step));
            break;
        }
        case Source::Frame: {
            auto frame = take_frame(hub);
            auto step = co_await handle_frame(attempt, hub, std::move(frame));
            CO_TRY(std::move(step));
            break;
        }
        case Source::Written: {
            auto step = co_await acknowledge_written(attempt);
            CO_TRY(std::move(step));
            break;
        }
        }
    }
}

net::awaitable<Result<ConnectionTicket>> request_ticket(api::ApiClient const& client, api::Session const& session)
{
    auto request = CO_TRY(ticket_request(client, session));
    auto response = co_await api::send_http(*client.http, std::move(request));
    if (!response)
        co_return fail(api::kRequestFailedText);
    auto ticket = api::read_api_response<ConnectionTicket>(*response, parse_connection_ticket);
    co_return ticket;
}

// The connections of the realtime channel run on a thread of their own. A frame passes through
// several short steps (the read, the loop's turn, the acknowledgement), each a hand-off between
// coroutines; on the runtime's pool every hand-off would wake another idle worker, and those wake-ups
// cost more processor time than the store's commit itself. The store's writes run on the event
// writer's thread, so that reading goes on while the disk flushes.
net::any_io_executor connection_executor()
{
    static auto& context = shell::io_context_on_own_thread();
    return net::make_strand(context.get_executor());
}

// C to F of an attempt, on a strand of the connection thread.
TOLVAREN_BEGIN_ASIO_FRAME_FALSE_REPORT
net::awaitable<Result<void>> run_connection(
    TaskContext& task, api::SharedSession session, ConnectionTicket ticket, std::string url)
{
    auto& state = *task.state;
    auto strand = co_await net::this_coro::executor;
    // C. Connect.
    auto connected = co_await WebSocket::connect(strand, std::move(url));
    auto owned_socket = CO_TRY(std::move(connected));
    auto& socket = *owned_socket;

    // D. Authenticate; AUTH_OK is awaited inside the loop.
    Attempt attempt(task, state, session, socket);
    auto auth_payload = ticket_payload(ticket.ticket);
    auto auth_written
        = co_await send_envelope(socket, "AUTH", attempt.auth_message_id, std::nullopt, std::nullopt, auth_payload);
    CO_TRY(std::move(auth_written));

    // E. The loop.
    Hub hub(strand, task.carried_command);
    std::function<void()> wake_loop = [&hub] { hub.ready.ring(); };
    std::function<bool()> stopped = [&task] { return task.shutdown.stop_requested(); };
    attempt.writer = std::make_shared<EventWriter>(
        task.state, attempt.session->owner_scope, strand, wake_loop, std::move(stopped));
    // Named, not built in the call: g++ 12 mishandles aggregate temporaries in coroutines.
    details::ProducerInputs inputs { task.shutdown, task.timing.heartbeat_interval, task.commands, socket };
    start_producers(hub, strand, inputs);
    auto ended = co_await serve(attempt, hub);
    // Unless the client stops the task (or lets go of it), the job events read before the end are
    // written, acknowledged while the connection still carries acknowledgements, and their completed
    // jobs announced, also after an acknowledgement that could not be written. The attempt ends as it
    // ended already.
    if (!task.shutdown.stop_requested())
        while (attempt.writer->in_flight() > 0 || attempt.writer->has_written())
            (void)co_await acknowledge_until(attempt, hub, Until::WriterIsEmpty);

    // F. Whatever ended it: the producers stop, the socket closes, and entries still waiting are
    // released unanswered (their submitters report the channel as interrupted).
    co_await stop_producers(hub, socket);
    // The job events already read are still written; the next attempt's cursors tell the service.
    attempt.writer->close();
    while (attempt.writer->in_flight() > 0)
        co_await hub.ready.wait();
    attempt.pending.clear();
    co_return ended;
}
TOLVAREN_END_ASIO_FRAME_FALSE_REPORT

} // namespace

std::int64_t system_unix_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::uint32_t reconnect_delay_secs(std::uint64_t attempts)
{
    return RECONNECT_DELAYS_SECS[std::min<std::uint64_t>(attempts, RECONNECT_DELAYS_SECS.size() - 1)];
}

std::string notification_body(std::int64_t success_count, std::int64_t failed_count)
{
    return "成功 " + std::to_string(success_count) + " 条，失败 " + std::to_string(failed_count) + " 条";
}

net::awaitable<void> set_phase_if_current(TaskContext& task, char const* phase)
{
    auto guard = co_await task.state->session.lock_read();
    if (guard.session() != task.owned_session)
        co_return;
    shell::set_connection_phase(*task.state, phase);
}

net::awaitable<Result<void>> run_realtime_session(TaskContext& task)
{
    auto& state = *task.state;

    // A. The session, refreshed when it expires within the margin (an expired one included).
    api::SharedSession session = co_await state.session.current();
    if (!session)
        co_return session_expired();
    if (session->expires_at - task.timing.unix_ms() <= SESSION_REFRESH_MARGIN_MS) {
        auto refreshed = co_await api::refresh_session(state, session, task.owned_session);
        if (!refreshed)
            co_return session_expired();
        session = std::move(*refreshed);
    }

    // B. The ticket and the address.
    auto requested = co_await request_ticket(*state.api, *session);
    auto ticket = CO_TRY(std::move(requested));
    CO_TRY(check_ticket_protocol(ticket));
    auto url = CO_TRY(realtime_url(*state.api));

    // C to F.
    auto executor = connection_executor();
    auto ended = co_await net::co_spawn(
        executor, run_connection(task, std::move(session), std::move(ticket), std::move(url)), net::use_awaitable);
    co_return ended;
}

} // namespace tolvaren::realtime
