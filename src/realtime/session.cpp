#include "realtime/session.h"

#include "api/envelope.h"
#include "api/login.h"
#include "api/signing.h"
#include "platform/notifications.h"
#include "platform/random.h"
#include "realtime/details/event_writer.h"
#include "realtime/details/websocket.h"
#include "realtime/envelope.h"
#include "realtime/service_status.h"
#include "shell/app_state.h"
#include "shell/runtime.h"
#include "shell/snapshot.h"
#include "store/job_store.h"
#include "util/payload.h"
#include "util/time.h"
#include "util/wipe.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <random>

namespace tolvaren::realtime {

namespace net = boost::asio;
using details::EventWriter;
using details::Frame;
using details::QueuedEvent;
using details::WebSocket;
using util::json::Value;

namespace {

constexpr auto as_result = net::as_tuple(net::use_awaitable);

constexpr std::string_view kJobEventTypes[] = {
    "JOB_ACCEPTED",
    "JOB_PROGRESS",
    "JOB_TERMINAL",
    "PACKAGE_READY",
    "JOB_QUEUE_EXPIRED",
    "JOB_QUEUE_CANCELLED",
};

bool is_job_event(std::string_view type)
{
    return std::find(std::begin(kJobEventTypes), std::end(kJobEventTypes), type) != std::end(kJobEventTypes);
}

// A wake-up flag for one waiter on the attempt's strand. A notify while nobody waits is kept for the
// next wait. A channel of one rather than a timer: waking the waiter is then a post onto the strand
// that is already running, not a trip through the timer queue and another pool thread, and every
// frame of the connection makes several of these wake-ups.
class Signal {
public:
    explicit Signal(net::any_io_executor executor)
        : m_channel(executor, 1)
    {
    }
    void notify()
    {
        // A full channel already holds the wake-up.
        (void)m_channel.try_send(boost::system::error_code {});
    }
    net::awaitable<void> wait() { co_await m_channel.async_receive(as_result); }

private:
    net::experimental::channel<void(boost::system::error_code)> m_channel;
};

enum Source : std::size_t {
    kShutdownSource,
    kHeartbeatSource,
    kCommandSource,
    kFrameSource,
    kWrittenSource,
    kSourceCount
};
// The sources before kWrittenSource have a producer each.
constexpr std::size_t kProducerCount = kWrittenSource;

// The sources of the loop. Each but the written events has a producer coroutine that fetches one item
// at a time into its slot and waits until the loop has taken it; the loop takes from the filled slots
// in a rotating order. So nothing is lost between rounds: an item waits in its slot (a submission
// even across attempts, in the task's carried_command) until it is handled. Written job events wait
// in the attempt's event writer, which wakes the loop when it hands them back.
struct Hub {
    explicit Hub(net::any_io_executor executor)
        : ready(executor)
        , all_done(executor)
        , taken { Signal(executor), Signal(executor), Signal(executor), Signal(executor) }
        , heartbeat_timer(executor)
    {
    }
    bool stopping { false };
    std::optional<api::WatchChange> shutdown;
    bool tick { false };
    bool commands_closed { false };
    std::optional<Frame> frame;
    Signal ready;
    Signal all_done;
    std::array<Signal, kProducerCount> taken;
    net::steady_timer heartbeat_timer;
    std::array<net::cancellation_signal, kProducerCount> cancel;
    int live { 0 };
};

net::awaitable<void> produce_shutdown(Hub& hub, api::ShutdownReceiver& shutdown)
{
    co_await net::this_coro::throw_if_cancelled(false);
    while (!hub.stopping) {
        auto change = co_await shutdown.changed();
        if (hub.stopping)
            co_return; // a change seen here is read again by the supervisor's plain read
        hub.shutdown = change;
        hub.ready.notify();
        co_await hub.taken[kShutdownSource].wait();
        if (change == api::WatchChange::Closed)
            co_return;
    }
}

net::awaitable<void> produce_ticks(Hub& hub, std::chrono::milliseconds interval)
{
    co_await net::this_coro::throw_if_cancelled(false);
    // First tick at once; a tick that is late does not move the schedule, so missed ticks come back
    // to back until it has caught up.
    auto next = std::chrono::steady_clock::now();
    while (!hub.stopping) {
        hub.heartbeat_timer.expires_at(next);
        co_await hub.heartbeat_timer.async_wait(as_result);
        if (hub.stopping)
            co_return;
        hub.tick = true;
        hub.ready.notify();
        co_await hub.taken[kHeartbeatSource].wait();
        next += interval;
    }
}

net::awaitable<void> produce_commands(Hub& hub, TaskContext& task)
{
    co_await net::this_coro::throw_if_cancelled(false);
    while (!hub.stopping) {
        if (!task.carried_command) {
            auto command = co_await task.commands.receive();
            if (command) {
                task.carried_command = std::move(command);
            } else {
                if (hub.stopping)
                    co_return; // the wait was cancelled, the channel is not closed
                hub.commands_closed = true;
                hub.ready.notify();
                co_return;
            }
            if (hub.stopping)
                co_return;
        }
        hub.ready.notify();
        co_await hub.taken[kCommandSource].wait();
    }
}

net::awaitable<void> produce_frames(Hub& hub, WebSocket& socket)
{
    co_await net::this_coro::throw_if_cancelled(false);
    while (!hub.stopping) {
        auto frame = co_await socket.read();
        if (hub.stopping)
            co_return;
        bool last = frame.ends_connection();
        hub.frame = std::move(frame);
        hub.ready.notify();
        if (last)
            co_return;
        co_await hub.taken[kFrameSource].wait();
    }
}

void start_producer(Hub& hub, Source source, net::any_io_executor strand, net::awaitable<void> body)
{
    ++hub.live;
    net::co_spawn(strand, std::move(body),
        net::bind_cancellation_slot(hub.cancel[source].slot(), net::bind_executor(strand, [&hub](std::exception_ptr) {
            if (--hub.live == 0)
                hub.all_done.notify();
        })));
}

// Ends every producer and waits until none is left; the socket is closed on the way.
net::awaitable<void> stop_producers(Hub& hub, WebSocket& socket)
{
    hub.stopping = true;
    hub.heartbeat_timer.cancel();
    socket.abort();
    for (auto& signal : hub.cancel)
        signal.emit(net::cancellation_type::terminal);
    for (auto& signal : hub.taken)
        signal.notify();
    while (hub.live > 0)
        co_await hub.all_done.wait();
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
    auto text = serialize_envelope(type, message_id, correlation_id, seq, payload);
    if (!text)
        co_return fail(text.error());
    auto written = co_await socket.write_text(std::move(*text));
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

Result<api::HttpRequest> refresh_request(api::ApiClient const& client, api::Session const& session)
{
    auto body = Value::object({ { "sessionId", json_string(session.session_id) } });
    api::ApiRequest request { client, session, "POST", "/api/auth/refresh", std::nullopt, std::move(body), {} };
    return api::build_signed_request(request);
}

Result<api::HttpRequest> ticket_request(api::ApiClient const& client, api::Session const& session)
{
    api::ApiRequest request { client, session, "POST", "/api/connection-tickets/client", std::nullopt, std::nullopt,
        {} };
    return api::build_signed_request(request);
}

void announce_completed(std::shared_ptr<shell::AppState> state, store::JobRecord const& record)
{
    auto body = notification_body(record.success_count, record.failed_count);
    {
        std::lock_guard lock(state->notified_jobs.mutex);
        if (!state->notified_jobs.value.insert(record.job_id).second)
            return; // a job is announced once per process
    }
    net::post(shell::async_runtime(), [state = std::move(state), job_id = record.job_id, body = std::move(body)] {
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
    if (!written)
        co_return fail(written.error()); // the command goes with its reply channel unanswered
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
        if (!event.stored && store::is_database_failure(event.stored.error()))
            co_return fail(attempt.acknowledge_failure.value_or(event.stored.error()));
        if (attempt.can_acknowledge) {
            auto payload = ack_payload(event.job_id, event.seq);
            auto sent = co_await send_envelope(
                attempt.socket, "JOB_EVENT_ACK", uuid_string(), event.message_id, event.seq, payload);
            if (!sent) {
                attempt.can_acknowledge = false;
                attempt.acknowledge_failure = sent.error();
            }
        }
        if (event.type == "JOB_TERMINAL" && event.stored && *event.stored && (*event.stored)->status == "COMPLETED")
            announce_completed(attempt.task.state, **event.stored);
    }
    if (attempt.acknowledge_failure)
        co_return fail(*attempt.acknowledge_failure);
    co_return Step {};
}

// Acknowledges what the writer hands back until it has room for another event (`for_room`), or
// until it has handed back every event it was given and each is acknowledged.
net::awaitable<Step> acknowledge_until(Attempt& attempt, Hub& hub, bool for_room)
{
    auto& writer = *attempt.writer;
    auto const waiting = [&] { return for_room ? writer.full() : writer.in_flight() > 0 || writer.has_written(); };
    while (waiting()) {
        if (!writer.has_written()) {
            co_await hub.ready.wait();
            continue;
        }
        auto step = co_await acknowledge_written(attempt);
        if (!step)
            co_return step;
    }
    co_return Step {};
}

net::awaitable<Step> handle_envelope(Attempt& attempt, RealtimeEnvelope envelope)
{
    if (envelope.type == "AUTH_OK") {
        // AUTH_OK repeats the messageId of the AUTH it answers; its correlationId is not looked at.
        if (envelope.messageId != attempt.auth_message_id)
            co_return fail(kAuthReplyInvalidText);
        auto cursors = store::list_job_cursors(*attempt.state.store, attempt.session->owner_scope);
        if (!cursors)
            co_return fail(cursors.error());
        auto payload = hello_payload(std::move(*cursors));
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

// Where each round of the loop starts looking. The order only has to be fair, not secret: seeded once
// per attempt from the system's random source, not a system call a round.
class SourceRotation {
public:
    SourceRotation()
    {
        std::uint32_t seed = 0;
        platform::fill_random(&seed, sizeof seed);
        m_random.seed(seed);
    }
    std::size_t next() { return m_random() % kSourceCount; }

private:
    std::minstd_rand m_random;
};

bool slot_ready(Hub const& hub, Attempt const& attempt, std::size_t source)
{
    auto const& task = attempt.task;
    switch (source) {
    case kShutdownSource:
        return hub.shutdown.has_value();
    case kHeartbeatSource:
        return hub.tick;
    case kCommandSource:
        return task.carried_command.has_value() || hub.commands_closed;
    case kFrameSource:
        return hub.frame.has_value();
    default:
        return attempt.writer->has_written();
    }
}

// The loop over the four sources; returns how the attempt ends.
net::awaitable<Result<void>> serve(Attempt& attempt, Hub& hub)
{
    auto& task = attempt.task;
    SourceRotation rotation;
    for (;;) {
        std::optional<std::size_t> chosen;
        auto start = rotation.next();
        for (std::size_t i = 0; i < kSourceCount && !chosen; ++i) {
            auto source = (start + i) % kSourceCount;
            if (slot_ready(hub, attempt, source))
                chosen = source;
        }
        if (!chosen) {
            co_await hub.ready.wait();
            continue;
        }
        switch (*chosen) {
        case kShutdownSource: {
            auto change = *std::exchange(hub.shutdown, std::nullopt);
            hub.taken[kShutdownSource].notify();
            if (change == api::WatchChange::Changed && !task.shutdown.current())
                break;
            co_await attempt.socket.close();
            fail_pending_submits(attempt.pending, kClientExitedText);
            co_return Result<void> {};
        }
        case kHeartbeatSource: {
            hub.tick = false;
            hub.taken[kHeartbeatSource].notify();
            auto step = co_await handle_heartbeat(attempt);
            if (!step)
                co_return step;
            break;
        }
        case kWrittenSource: {
            auto step = co_await acknowledge_written(attempt);
            if (!step)
                co_return step;
            break;
        }
        case kCommandSource: {
            if (!task.carried_command)
                co_return Result<void> {}; // every sender is gone
            auto command = std::move(*task.carried_command);
            task.carried_command.reset();
            hub.taken[kCommandSource].notify();
            auto step = co_await handle_submit_command(attempt, std::move(command));
            if (!step)
                co_return step;
            break;
        }
        default: {
            auto frame = std::move(*hub.frame);
            hub.frame.reset();
            hub.taken[kFrameSource].notify();
            if (frame.ends_connection()) {
                // No answer can reach a waiting submission any more. The job events read before the
                // end come first, as they would one message at a time: each is written and its job
                // announced; only their acknowledgements stay behind, for the next connection's
                // cursors to carry.
                fail_pending_submits(attempt.pending, kInterruptedText);
                attempt.can_acknowledge = false;
                auto settled = co_await acknowledge_until(attempt, hub, false);
                if (!settled)
                    co_return settled;
                co_return connection_ended(frame.kind);
            }
            if (frame.kind != Frame::Kind::Text)
                break; // Binary frames change nothing
            auto envelope = read_envelope(frame.data);
            std::optional<Result<QueuedEvent>> job_event;
            if (envelope && is_job_event(envelope->type))
                job_event = read_job_event(*envelope);
            if (job_event && *job_event) {
                auto room = co_await acknowledge_until(attempt, hub, true);
                if (!room)
                    co_return room;
                attempt.writer->push(std::move(**job_event));
                break;
            }
            // Whatever else arrives, and the end an unreadable message brings, comes after the job
            // events before it are written and acknowledged, as it would one message at a time.
            auto settled = co_await acknowledge_until(attempt, hub, false);
            if (!settled)
                co_return settled;
            if (!envelope)
                co_return fail(envelope.error());
            if (job_event)
                co_return fail(job_event->error());
            auto step = co_await handle_envelope(attempt, std::move(*envelope));
            if (!step)
                co_return step;
            break;
        }
        }
    }
}

net::awaitable<Result<api::SharedSession>> refresh_session(TaskContext& task, api::SharedSession const& current)
{
    auto& state = *task.state;
    auto built = refresh_request(*state.api, *current);
    if (!built)
        co_return fail(kSessionExpiredReason);
    auto response = co_await api::send_http(*state.api->http, std::move(*built));
    if (!response)
        co_return fail(kSessionExpiredReason);
    auto data = api::read_login_envelope(*response);
    util::wipe_string(response->body); // it may carry a plain backend key
    if (!data)
        co_return fail(kSessionExpiredReason);
    auto derived
        = api::derive_session(std::move(*data), current->device_secret, current->masked_key, current->owner_scope);
    if (!derived)
        co_return fail(kSessionExpiredReason);
    {
        // Stored only while the stored session is still ours: a sign-out or a new sign-in that
        // finished while the request was in flight is not overwritten.
        auto guard = co_await api::lock_session_for_write(state);
        if (guard.value() == task.owned_session) {
            shell::set_session_expiry(state, (*derived)->expires_at);
            guard.value() = *derived;
            task.owned_session = *derived;
        }
    }
    co_return std::move(*derived);
}

net::awaitable<Result<ConnectionTicket>> request_ticket(api::ApiClient const& client, api::Session const& session)
{
    auto built = ticket_request(client, session);
    if (!built)
        co_return fail(built.error());
    auto response = co_await api::send_http(*client.http, std::move(*built));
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
net::awaitable<Result<void>> run_connection(
    TaskContext& task, api::SharedSession session, ConnectionTicket ticket, std::string url)
{
    auto& state = *task.state;
    auto strand = co_await net::this_coro::executor;
    // C. Connect.
    auto connected = co_await WebSocket::connect(strand, std::move(url));
    if (!connected)
        co_return fail(connected.error());
    auto& socket = **connected;

    // D. Authenticate; AUTH_OK is awaited inside the loop.
    Attempt attempt(task, state, session, socket);
    auto auth_payload = ticket_payload(ticket.ticket);
    auto auth_written
        = co_await send_envelope(socket, "AUTH", attempt.auth_message_id, std::nullopt, std::nullopt, auth_payload);
    if (!auth_written)
        co_return fail(auth_written.error());

    // E. The loop.
    Hub hub(strand);
    std::function<void()> wake_loop = [&hub] { hub.ready.notify(); };
    std::function<bool()> stopped = [&task] { return task.shutdown.current(); };
    attempt.writer = std::make_shared<EventWriter>(
        task.state, attempt.session->owner_scope, strand, wake_loop, std::move(stopped));
    start_producer(hub, kShutdownSource, strand, produce_shutdown(hub, task.shutdown));
    start_producer(hub, kHeartbeatSource, strand, produce_ticks(hub, task.timing.heartbeat_interval));
    start_producer(hub, kCommandSource, strand, produce_commands(hub, task));
    start_producer(hub, kFrameSource, strand, produce_frames(hub, socket));
    auto ended = co_await serve(attempt, hub);
    // Unless the client stops the task, the job events read before the end are written, acknowledged
    // while the connection still carries acknowledgements, and their completed jobs announced, also
    // after an acknowledgement that could not be written. The attempt ends as it ended already.
    if (!task.shutdown.current())
        while (attempt.writer->in_flight() > 0 || attempt.writer->has_written())
            (void)co_await acknowledge_until(attempt, hub, false);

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

std::optional<PendingSubmit> take_pending_submit(PendingSubmits& pending, std::string const& key)
{
    auto found = pending.find(key);
    if (found == pending.end())
        return std::nullopt;
    auto entry = std::move(found->second);
    pending.erase(found);
    return entry;
}

bool reply_submit(api::OneShotSender<api::SubmitReply>& respond_to, api::SubmitReply result)
{
    auto sender = std::move(respond_to);
    return sender.send(std::move(result));
}

void fail_pending_submits(PendingSubmits& pending, std::string const& message)
{
    auto entries = std::move(pending);
    pending.clear();
    for (auto& [key, entry] : entries)
        reply_submit(entry.respond_to, fail(message));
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
        co_return fail(kSessionExpiredReason);
    if (session->expires_at - task.timing.unix_ms() <= SESSION_REFRESH_MARGIN_MS) {
        auto refreshed = co_await refresh_session(task, session);
        if (!refreshed)
            co_return fail(kSessionExpiredReason);
        session = std::move(*refreshed);
    }

    // B. The ticket and the address.
    auto ticket = co_await request_ticket(*state.api, *session);
    if (!ticket)
        co_return fail(ticket.error());
    auto protocol = check_ticket_protocol(*ticket);
    if (!protocol)
        co_return fail(protocol.error());
    auto url = realtime_url(*state.api);
    if (!url)
        co_return fail(url.error());

    // C to F.
    auto executor = connection_executor();
    auto ended = co_await net::co_spawn(
        executor, run_connection(task, std::move(session), std::move(*ticket), std::move(*url)), net::use_awaitable);
    co_return ended;
}

} // namespace tolvaren::realtime
