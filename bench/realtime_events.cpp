// Job events end to end over the realtime channel, beside what bounds them, all in one run.
//
// Method. The stand-in service (tests/service) runs jobs of 125, 2,000 and 20,000 items: each is
// JOB_ACCEPTED, one JOB_PROGRESS per item, PACKAGE_READY and JOB_TERMINAL, sent as fast as the
// service can over loopback TLS. The client is the real one: activate_session starts the realtime
// task, which writes the events to the store (on its writer's thread, those waiting together in one
// commit; WAL, synchronous=FULL), pushes the stored jobs to an event sink that only counts (the page
// is not part of this figure; the last pushed job must show the job completed) and writes
// JOB_EVENT_ACK for each event. A job's rate is its events over the time from the service's first
// send to the last acknowledgement it received, both taken on the service's clock and read
// afterwards through a control route that answers in constant time (the request log is never
// fetched). The client's processor time (user + system of this process) over the same stretch, per
// event, is its cost. After each job the store is read back: the job must be COMPLETED with every
// item. The disk is shared, so beside each job its folder's raw commit rate (100 commits just before
// it) is shown.
//
// Anchors, in the same run:
// - ceiling: a second account's channel that reads each event with the client's own WebSocket and
//   envelope code and acknowledges it, storing nothing; like the client's, it reads on while its
//   acknowledgements are written, on a thread of its own: what this service can send. Each round
//   runs the ceiling and the client on a 2,000-item job as three pairs, one right after the other
//   (the ceiling first in every other pair); the figure is the median of the pairs' ratios, with
//   their spread, so that one noisy run of either side cannot decide it;
// - the same grouped work written raw: the very events the service sent for a 2,000-item job
//   (fetched from it afterwards), in groups of the writer's largest, through apply_job_events and,
//   in turns with it, as the statements the store's grouped writing runs typed straight into SQLite;
//   processor time per event, the median of the pairs' ratios;
// - apply_job_event alone, one commit per event, beside the same rows written raw one transaction
//   per event: once as the first news of the job, once on a job recorded first as this client
//   records its own submissions (PENDING items); and raw single-row commits, all in a folder of the
//   same file system, on connections opened once and kept open.
// The service's own processor time over each job (read through another route) tells how busy it
// was: near 100% of one processor, the service is the limit. The heap an event holds while in flight
// is measured on the same events read from their text as the connection reads them; the memory
// resident at most during each job, over its level at the job's start, is shown beside its rate.
// Each figure is the median of the rounds (argument 1, default 5).
// Targets, each printing the fault that would fail it: end to end at 2,000 items >= 0.90 of the
// ceiling (median of pairs) and >= 0.80 of the rate at 125; client processor time per event at
// 20,000 items <= 1.3x and at 125 <= 3x that at 2,000; apply_job_events in groups <= 2x the same
// statements raw (written event by event, as before groups wrote each job's row once, it measured
// 2.4x); the events in flight at the bound hold <= 16 MiB; apply_job_event alone >= 0.85 of the same
// rows raw (median of pairs).
#include "api/envelope.h"
#include "api/signin.h"
#include "api/signing.h"
#include "common/measure.h"
#include "common/raw_same_rows.h"
#include "realtime/details/event_writer.h"
#include "realtime/details/websocket.h"
#include "realtime/envelope.h"
#include "shell/runtime.h"
#include "shell/setup.h"
#include "shell/snapshot.h"
#include "store/job_store.h"
#include "support/realtime_support.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "util/encoding.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <initializer_list>
#include <malloc.h>
#include <map>
#include <mutex>
#include <sqlite3.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace net = boost::asio;
namespace json = tolvaren::util::json;
using namespace tolvaren;
using bench::Better;
using bench::Clock;

using bench::RawSameRows;
using bench::StoredEvent;

namespace {

constexpr char kClientKey[] = "bench-client-key";
constexpr char kClientScope[] = "bench-client-scope";
constexpr char kCeilingKey[] = "bench-ceiling-key";
constexpr int kSizes[] = { 125, 2000, 20000 };
constexpr int kReferenceSize = 2000;
constexpr int kPairsPerRound = 3; // of the ceiling and the client, at the reference size
constexpr int kRawCommitsPerJob = 100;

// Events of a job of `items` items.
std::int64_t events_of(int items)
{
    return items + 3;
}

// The page's stand-in: counts what is pushed and keeps only the last page event.
struct CountingSink {
    std::atomic<std::uint64_t> events { 0 };
    std::atomic<std::uint64_t> bytes { 0 };
    std::mutex mutex;
    std::string last;
};

api::SharedSession make_session(std::string const& owner_scope, std::uint8_t key_seed)
{
    auto session = std::make_shared<api::Session>();
    session->session_id = "session-" + owner_scope;
    session->masked_key = "benc****-key";
    session->owner_scope = owner_scope;
    for (std::size_t i = 0; i < session->signing_key.size(); ++i)
        session->signing_key[i] = static_cast<std::uint8_t>(i * 13 + key_seed);
    session->expires_at = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(2))
                              .count();
    return session;
}

void register_session(testing::StandInService& service, api::Session const& session, std::string const& owner_key,
    std::string const& hwid)
{
    json::Writer body;
    body.begin_object()
        .key("sessionId")
        .string(session.session_id)
        .key("signingKeyHex")
        .string(util::hex_encode(std::span<std::uint8_t const>(session.signing_key)))
        .key("expiresAtMs")
        .integer(session.expires_at)
        .key("ownerKey")
        .string(owner_key)
        .key("hwid")
        .string(hwid)
        .end_object();
    service.control("POST", "/control/sessions", body.text());
}

json::Value single_member(std::string key, json::Value value)
{
    std::vector<json::Member> members;
    members.push_back({ std::move(key), std::move(value) });
    return json::Value::object(std::move(members));
}

json::Value ack_payload(std::string const& job_id, std::int64_t seq)
{
    std::vector<json::Member> members;
    members.push_back({ "jobId", json::Value::from_string(job_id) });
    members.push_back({ "seq", json::Value::from_integer(seq) });
    return json::Value::object(std::move(members));
}

bool is_job_event(std::string_view type)
{
    return type == "JOB_ACCEPTED" || type == "JOB_PROGRESS" || type == "JOB_TERMINAL" || type == "PACKAGE_READY"
        || type == "JOB_QUEUE_EXPIRED" || type == "JOB_QUEUE_CANCELLED";
}

// The ceiling's client: the realtime channel of the client's own code (ticket request, WebSocket,
// envelopes), reduced to reading each event and acknowledging it. It stores and pushes nothing.
class CeilingChannel {
public:
    explicit CeilingChannel(net::any_io_executor strand)
        : m_strand(std::move(strand))
    {
    }

    net::awaitable<Result<void>> open(api::ApiClient const& client, api::Session const& session)
    {
        api::ApiRequest request { client, session, "POST", "/api/connection-tickets/client", std::nullopt, std::nullopt,
            {} };
        auto built = api::build_signed_request(request);
        if (!built)
            co_return fail(built.error());
        auto response = co_await api::send_http(*client.http, std::move(*built));
        if (!response)
            co_return fail(response.error());
        auto ticket = api::read_api_response<realtime::ConnectionTicket>(*response, realtime::parse_connection_ticket);
        if (!ticket)
            co_return fail(ticket.error());
        auto url = realtime::realtime_url(client);
        if (!url)
            co_return fail(url.error());
        auto connected = co_await realtime::details::WebSocket::connect(m_strand, std::move(*url));
        if (!connected)
            co_return fail(connected.error());
        m_socket = std::move(*connected);

        auto auth = single_member("ticket", json::Value::from_string(ticket->ticket));
        auto sent = co_await send("AUTH", std::nullopt, std::nullopt, auth);
        if (!sent)
            co_return sent;
        auto answered = co_await read_until("AUTH_OK");
        if (!answered)
            co_return answered;
        auto hello = single_member("jobCursors", json::Value::array());
        sent = co_await send("HELLO", std::nullopt, std::nullopt, hello);
        if (!sent)
            co_return sent;
        auto ready = co_await read_until("HELLO_ACK");
        co_return ready;
    }

    // Reads and acknowledges until the event `last_seq` of `job_id` has been read. Reading does not
    // wait for the acknowledgements: they are written beside it, in arrival order, as the client's
    // own channel writes them, so the service's sending is all that bounds this channel.
    net::awaitable<Result<void>> serve_until(std::string job_id, std::int64_t last_seq)
    {
        auto strand = co_await net::this_coro::executor;
        for (;;) {
            auto envelope = co_await next_envelope();
            if (!envelope)
                co_return fail(envelope.error());
            if (!is_job_event(envelope->type) || !envelope->seq)
                continue;
            auto const* event_job = envelope->payload.find("jobId");
            if (!event_job || !event_job->is_string())
                co_return fail("job event without jobId");
            if (m_write_failed)
                co_return fail("the ceiling's acknowledgement could not be written");
            auto payload = ack_payload(event_job->text, *envelope->seq);
            auto text = realtime::serialize_envelope(
                "JOB_EVENT_ACK", realtime::uuid_string(), envelope->messageId, envelope->seq, payload);
            if (!text)
                co_return fail(text.error());
            m_acks.push_back(std::move(*text));
            if (!m_writing) {
                m_writing = true;
                net::co_spawn(strand, write_acks(), net::detached);
            }
            if (event_job->text == job_id && *envelope->seq == last_seq)
                co_return Result<void> {};
        }
    }

    net::awaitable<void> close()
    {
        net::steady_timer timer(co_await net::this_coro::executor);
        while (m_writing) {
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(net::use_awaitable);
        }
        if (m_socket)
            co_await m_socket->close();
    }

private:
    net::awaitable<void> write_acks()
    {
        while (!m_acks.empty() && !m_write_failed) {
            auto text = std::move(m_acks.front());
            m_acks.pop_front();
            auto written = co_await m_socket->write_text(std::move(text));
            if (!written)
                m_write_failed = true;
        }
        m_writing = false;
    }

    net::awaitable<Result<void>> send(std::string_view type, std::optional<std::string_view> correlation_id,
        std::optional<std::int64_t> seq, json::Value const& payload)
    {
        auto text = realtime::serialize_envelope(type, realtime::uuid_string(), correlation_id, seq, payload);
        if (!text)
            co_return fail(text.error());
        auto written = co_await m_socket->write_text(std::move(*text));
        co_return written;
    }

    net::awaitable<Result<realtime::RealtimeEnvelope>> next_envelope()
    {
        for (;;) {
            auto frame = co_await m_socket->read();
            if (frame.ends_connection())
                co_return fail("the ceiling's connection ended");
            if (frame.kind != realtime::details::Frame::Kind::Text)
                continue;
            auto envelope = realtime::read_envelope(frame.data);
            co_return envelope;
        }
    }

    net::awaitable<Result<void>> read_until(std::string_view type)
    {
        for (;;) {
            auto envelope = co_await next_envelope();
            if (!envelope)
                co_return fail(envelope.error());
            if (envelope->type == type)
                co_return Result<void> {};
        }
    }

    net::any_io_executor m_strand;
    std::unique_ptr<realtime::details::WebSocket> m_socket;
    std::deque<std::string> m_acks; // written by write_acks, oldest first
    bool m_writing { false };
    bool m_write_failed { false };
};

template<typename T> T run_on(net::any_io_executor executor, net::awaitable<T> work)
{
    return net::co_spawn(executor, std::move(work), net::use_future).get();
}

std::string start_job_body(char const* owner_key, std::string const& job_id, int items)
{
    json::Writer body;
    body.begin_object()
        .key("ownerKey")
        .string(owner_key)
        .key("jobId")
        .string(job_id)
        .key("items")
        .integer(items)
        .end_object();
    return body.take();
}

struct JobFigures {
    double rate { 0 }; // events per second, first send to last acknowledgement
    double cpu_per_event { 0 }; // seconds of this process's processor time
    double service_busy { 0 }; // the service's processor time over the wall time of the job
    double raw_commits { 0 }; // raw commits per second in the store's folder, just before the job
    std::uint64_t page_events { 0 }; // page events the job's events made
    double resident_peak { 0 }; // bytes resident at most during the job, over the level at its start
};

// Bytes of heap in use by this process (main arena and mapped chunks).
double heap_in_use()
{
    auto const info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// Bytes resident in memory for this process, from /proc/self/statm: cheap to read, and it takes no
// lock that the process's own allocations would wait for (the heap's totals walk every arena).
double resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// The most memory resident while it lives, over the level when it began, sampled every millisecond.
class ResidentPeak {
public:
    ResidentPeak()
        : m_start(resident_bytes())
        , m_sampler([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                m_peak = std::max(m_peak.load(), resident_bytes());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        })
    {
    }
    double over_start()
    {
        m_sampler.request_stop();
        m_sampler.join();
        return std::max(0.0, m_peak.load() - m_start);
    }

private:
    double m_start;
    std::atomic<double> m_peak { 0 };
    std::jthread m_sampler;
};

class Bench {
public:
    bool start()
    {
        service = testing::StandInService::start();
        if (!service)
            return false;
        std::ofstream(certs / "bundle.pem") << service->ca_pem();
        setenv("SSL_CERT_FILE", (certs / "bundle.pem").c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1); // no notification daemon here
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);

        shell::AppHandle handle;
        handle.emit = [sink = sink](std::string_view, std::string payload) {
            sink->events.fetch_add(1, std::memory_order_relaxed);
            sink->bytes.fetch_add(payload.size(), std::memory_order_relaxed);
            std::lock_guard lock(sink->mutex);
            sink->last = std::move(payload);
        };
        auto set_up = shell::setup_app(std::move(handle));
        if (!set_up) {
            std::fprintf(stderr, "setup_app failed: %s\n", set_up.error().text.c_str());
            return false;
        }
        state = std::move(*set_up);
        auto client
            = testing::service_api_client(*service, state->store->client_instance_id, std::chrono::seconds(120));
        if (!client)
            return false;
        state->api = client;
        api = client;

        auto client_session = make_session(kClientScope, 1);
        ceiling_session = make_session("bench-ceiling-scope", 2);
        register_session(*service, *client_session, kClientKey, state->store->client_instance_id);
        register_session(*service, *ceiling_session, kCeilingKey, state->store->client_instance_id);

        run_on(net::any_io_executor(net::make_strand(shell::async_runtime())),
            api::activate_session(state, client_session));
        if (!testing::wait_until(
                [&] { return shell::client_snapshot(*state).status.connection_phase == shell::kPhaseOnline; },
                std::chrono::seconds(30))) {
            std::fprintf(stderr, "the realtime channel did not come online\n");
            return false;
        }
        raw_commits = std::make_unique<bench::RawCommits>(home / "data" / "raw.sqlite3");
        auto opened = run_on(ceiling_strand, ceiling.open(*api, *ceiling_session));
        if (!opened) {
            std::fprintf(stderr, "the ceiling's channel did not open: %s\n", opened.error().text.c_str());
            return false;
        }
        return true;
    }

    // Waits until the service has every acknowledgement of the job; the service's progress report.
    std::optional<json::Value> wait_acked(std::string const& job_id, std::int64_t events)
    {
        for (int waited = 0; waited < 120; ++waited) {
            auto progress = service->control(
                "GET", "/control/realtime/jobs/" + job_id + "?acked=" + std::to_string(events) + "&timeoutMs=5000");
            auto const* acked = progress.find("acked");
            if (acked && json::parse_i64(acked->text) == events)
                return progress;
        }
        std::fprintf(stderr, "job %s: not every event was acknowledged\n", job_id.c_str());
        return std::nullopt;
    }

    double service_cpu_seconds()
    {
        auto answer = service->control("GET", "/control/realtime/cpu");
        auto const* seconds = answer.find("processSeconds");
        return seconds && seconds->is_number() ? json::parse_double(seconds->text).value_or(0) : 0;
    }

    // Starts the job, waits for its last acknowledgement while `serve` runs, and measures both sides.
    template<typename Serve>
    std::optional<JobFigures> measured_job(char const* owner_key, std::string const& job_id, int items, Serve&& serve)
    {
        auto const service_before = service_cpu_seconds();
        auto const cpu_before = bench::process_cpu_seconds();
        auto const start = Clock::now();
        service->control("POST", "/control/realtime/jobs", start_job_body(owner_key, job_id, items));
        if (!serve())
            return std::nullopt;
        auto progress = wait_acked(job_id, events_of(items));
        auto const wall = bench::seconds_since(start);
        auto const cpu = bench::process_cpu_seconds() - cpu_before;
        auto const service_cpu = service_cpu_seconds() - service_before;
        if (!progress)
            return std::nullopt;
        return JobFigures { rate_of(*progress, events_of(items)), cpu / static_cast<double>(events_of(items)),
            service_cpu / wall };
    }

    static double rate_of(json::Value const& progress, std::int64_t events)
    {
        auto const* first = progress.find("firstSentAt");
        auto const* last = progress.find("lastAckAt");
        if (!first || !last || !first->is_number() || !last->is_number())
            return 0;
        auto span = *json::parse_double(last->text) - *json::parse_double(first->text);
        return span > 0 ? static_cast<double>(events) / span : 0;
    }

    std::optional<JobFigures> client_job(std::string const& job_id, int items)
    {
        // The disk is shared: how fast it commits right now is read beside every job.
        auto const raw_rate = raw_commits->commit_rate(kRawCommitsPerJob);
        auto const pushed_before = sink->events.load();
        ResidentPeak resident;
        auto figures = measured_job(kClientKey, job_id, items, [] { return true; });
        if (!figures)
            return std::nullopt;
        figures->resident_peak = resident.over_start();
        figures->raw_commits = raw_rate;
        // The work was done: the job stored whole, and the page's last event shows it so.
        auto stored = store::load_job(*state->store, kClientScope, job_id);
        if (!stored || !*stored || (*stored)->status != "COMPLETED" || (*stored)->items.size() != std::size_t(items)
            || (*stored)->completed_count != items || !page_shows_completed(job_id, items)) {
            std::fprintf(stderr, "job %s was not applied whole\n", job_id.c_str());
            return std::nullopt;
        }
        figures->page_events = sink->events.load() - pushed_before;
        return figures;
    }

    bool page_shows_completed(std::string const& job_id, int items)
    {
        std::string last;
        {
            std::lock_guard lock(sink->mutex);
            last = sink->last;
        }
        auto event = json::parse(last);
        auto const* job = event ? event->find("job") : nullptr;
        auto const* id = job ? job->find("jobId") : nullptr;
        auto const* status = job ? job->find("status") : nullptr;
        auto const* completed = job ? job->find("completedCount") : nullptr;
        return id && id->text == job_id && status && status->text == "COMPLETED" && completed
            && completed->text == std::to_string(items);
    }

    std::optional<JobFigures> ceiling_job(std::string const& job_id, int items)
    {
        return measured_job(kCeilingKey, job_id, items, [&] {
            auto served = run_on(ceiling_strand, ceiling.serve_until(job_id, events_of(items)));
            if (!served)
                std::fprintf(stderr, "ceiling: %s\n", served.error().text.c_str());
            return bool(served);
        });
    }

    void stop()
    {
        run_on(ceiling_strand, ceiling.close());
        ceiling_work.reset();
        std::optional<api::RealtimeHandle> handle;
        {
            std::lock_guard lock(state->realtime.mutex);
            handle = std::exchange(state->realtime.value, std::nullopt);
        }
        if (handle)
            api::stop_realtime(*handle);
    }

    testing::TempDir home;
    testing::TempDir certs;
    std::unique_ptr<testing::StandInService> service;
    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
    std::unique_ptr<bench::RawCommits> raw_commits;
    std::shared_ptr<shell::AppState> state;
    std::shared_ptr<api::ApiClient const> api;
    api::SharedSession ceiling_session;
    // The ceiling's channel has a thread of its own, as the client's connections have.
    net::io_context ceiling_context { 1 };
    net::executor_work_guard<net::io_context::executor_type> ceiling_work { ceiling_context.get_executor() };
    std::jthread ceiling_thread { [this] { ceiling_context.run(); } };
    net::any_io_executor ceiling_strand = net::make_strand(ceiling_context.get_executor());
    CeilingChannel ceiling { ceiling_strand };
};

// The figures of one kind of job over the rounds.
struct Series {
    std::vector<double> rate, cpu_per_event, service_busy, raw_commits, page_events, resident_peak;

    void add(JobFigures const& figures)
    {
        resident_peak.push_back(figures.resident_peak);
        page_events.push_back(static_cast<double>(figures.page_events));
        rate.push_back(figures.rate);
        cpu_per_event.push_back(figures.cpu_per_event);
        service_busy.push_back(figures.service_busy);
        raw_commits.push_back(figures.raw_commits);
    }
    double median_rate() const { return bench::median(rate); }
    double median_cpu_us() const { return 1e6 * bench::median(cpu_per_event); }
    double median_busy_percent() const { return 100 * bench::median(service_busy); }
};

std::vector<StoredEvent> events_as_sent(testing::StandInService& service, std::string const& job_id)
{
    std::vector<StoredEvent> events;
    auto sent = service.control("GET", "/control/realtime/jobs/" + job_id + "/events");
    for (auto& envelope : sent.elements) {
        auto const* type = envelope.find("type");
        auto const* seq = envelope.find("seq");
        auto const* payload = envelope.find("payload");
        if (type && seq && payload)
            events.push_back({ type->text, *json::parse_i64(seq->text), *payload });
    }
    return events;
}

struct ApplyFigures {
    double rate { 0 };
    double cpu_per_event { 0 };
};

// The same events under another job id, so that every round writes a job of its own.
std::vector<StoredEvent> renamed(std::vector<StoredEvent> events, std::string const& job_id)
{
    for (auto& event : events)
        for (auto& member : event.payload.members)
            if (member.key == "jobId")
                member.value = json::Value::from_string(job_id);
    return events;
}

// apply_job_event alone, as the client's store meets events: one store opened once and kept open
// (as the raw anchor's connection is), its WAL already grown by one untimed job before the first
// round; each round writes the reference job's events under a job id of its own.
class ApplyAlone {
public:
    static std::unique_ptr<ApplyAlone> open(std::filesystem::path const& folder, std::vector<StoredEvent> const& events)
    {
        std::filesystem::create_directories(folder);
        auto opened = store::open_job_store(folder / "client.sqlite3");
        if (!opened)
            return nullptr;
        std::unique_ptr<ApplyAlone> alone(new ApplyAlone(std::move(*opened), events));
        if (!alone->run("warm-up", false))
            return nullptr;
        return alone;
    }

    // `submitted`: the job is first recorded as this client records a submission the service
    // accepted, one PENDING item per id, so that its events update stored items; otherwise the
    // events are the first the store hears of the job, and each item event adds its row.
    std::optional<ApplyFigures> run(std::string const& job_id, bool submitted)
    {
        auto const events = renamed(m_events, "apply-" + job_id);
        if (submitted && !record_submission("apply-" + job_id))
            return std::nullopt;
        auto const cpu_before = bench::process_cpu_seconds();
        auto const start = Clock::now();
        for (auto const& event : events) {
            auto applied = store::apply_job_event(*m_store, kClientScope, event.type, event.seq, event.payload);
            if (!applied || !*applied)
                return std::nullopt;
        }
        auto const took = bench::seconds_since(start);
        auto const cpu = bench::process_cpu_seconds() - cpu_before;
        auto const count = static_cast<double>(events.size());
        return ApplyFigures { count / took, cpu / count };
    }

    // Processor seconds per event for the events, under a job id of their own, written through
    // apply_job_events in groups of `group_size`: the writer's work when a fast stream fills its groups.
    std::optional<double> grouped_cpu(std::string const& job_id, std::size_t group_size)
    {
        auto const events = renamed(m_events, "grouped-" + job_id);
        std::vector<store::JobEventView> views;
        for (auto const& event : events)
            views.push_back({ event.type, event.seq, &event.payload });
        auto const cpu_before = bench::process_cpu_seconds();
        for (std::size_t start = 0; start < views.size(); start += group_size) {
            auto const group = std::span(views).subspan(start, std::min(group_size, views.size() - start));
            for (auto const& result : store::apply_job_events(*m_store, kClientScope, group))
                if (!result || !*result)
                    return std::nullopt;
        }
        return (bench::process_cpu_seconds() - cpu_before) / static_cast<double>(views.size());
    }

    bool record_submission(std::string const& job_id)
    {
        std::vector<std::string> item_ids;
        for (auto const& event : m_events)
            if (auto const* item = event.type == "JOB_PROGRESS" ? event.payload.find("itemId") : nullptr)
                item_ids.push_back(item->text);
        auto answer = single_member("status", json::Value::from_string("QUEUED"));
        auto recorded = store::record_submitted_job(
            *m_store, kClientScope, job_id, "request-" + job_id, "client-" + job_id, answer, item_ids);
        return bool(recorded);
    }

private:
    ApplyAlone(std::shared_ptr<store::JobStore> store, std::vector<StoredEvent> events)
        : m_store(std::move(store))
        , m_events(std::move(events))
    {
    }
    std::shared_ptr<store::JobStore> m_store;
    std::vector<StoredEvent> m_events;
};

// The heap one event holds while it is in flight, as the connection holds it: the events of the
// reference job as envelope text, each read into the writer's queue entry (type, seq, job id,
// messageId, parsed payload) as the connection reads it, all kept at once.
double heap_per_event_in_flight(std::vector<StoredEvent> const& events)
{
    std::vector<std::string> texts;
    for (auto const& event : events)
        if (auto text
            = realtime::serialize_envelope(event.type, realtime::uuid_string(), std::nullopt, event.seq, event.payload))
            texts.push_back(std::move(*text));
    auto const before = heap_in_use();
    std::deque<realtime::details::QueuedEvent> queued;
    for (auto const& text : texts) {
        auto envelope = realtime::read_envelope(text);
        if (!envelope)
            return 0;
        auto job_id = envelope->payload.find("jobId")->text;
        queued.push_back({ std::move(envelope->type), *envelope->seq, std::move(job_id), std::move(envelope->messageId),
            std::move(envelope->payload) });
    }
    return (heap_in_use() - before) / static_cast<double>(queued.size());
}

// The offline figures of the reference job's events, each the median of the rounds.
struct OfflineFigures {
    std::vector<double> apply_rates, apply_cpu, submitted_rates, submitted_cpu, raw_rates, same_rates,
        same_submitted_rates, apply_ratios, submitted_ratios, grouped_cpu, raw_grouped_cpu, grouped_ratios;
    double heap_per_event { 0 };
};

std::optional<OfflineFigures> offline_figures(std::vector<StoredEvent> const& events, int rounds)
{
    testing::TempDir store_dir;
    OfflineFigures figures;
    bench::RawCommits raw(store_dir / "raw.sqlite3");
    RawSameRows same(store_dir / "same", kClientScope);
    same.rate(events, "warm-up", false);
    auto alone = ApplyAlone::open(store_dir / "apply", events);
    if (!alone)
        return std::nullopt;
    auto constexpr group_size = realtime::details::EventWriter::kMaxGroup;
    for (int round = 0; round < rounds; ++round) {
        auto const name = std::to_string(round);
        std::optional<ApplyFigures> applied, submitted;
        double same_rate = 0, same_submitted_rate = 0;
        bench::in_turns(
            round, [&] { applied = alone->run("round-" + name, false); },
            [&] { same_rate = same.rate(events, "round-" + name, false); });
        bench::in_turns(
            round, [&] { submitted = alone->run("submitted-" + name, true); },
            [&] { same_submitted_rate = same.rate(events, "submitted-" + name, true); });
        if (!applied || !submitted)
            return std::nullopt;
        figures.apply_rates.push_back(applied->rate);
        figures.apply_cpu.push_back(applied->cpu_per_event);
        figures.submitted_rates.push_back(submitted->rate);
        figures.submitted_cpu.push_back(submitted->cpu_per_event);
        figures.same_rates.push_back(same_rate);
        figures.same_submitted_rates.push_back(same_submitted_rate);
        figures.apply_ratios.push_back(applied->rate / same_rate);
        figures.submitted_ratios.push_back(submitted->rate / same_submitted_rate);
        figures.raw_rates.push_back(raw.commit_rate(static_cast<int>(events.size())));
        std::optional<double> ours;
        double theirs = 0;
        bench::in_turns(
            round, [&] { ours = alone->grouped_cpu(name, group_size); },
            [&] { theirs = same.grouped_cpu(events, "grouped-" + name, group_size); });
        if (!ours)
            return std::nullopt;
        figures.grouped_cpu.push_back(*ours);
        figures.raw_grouped_cpu.push_back(theirs);
        figures.grouped_ratios.push_back(theirs > 0 ? *ours / theirs : 0);
    }
    figures.heap_per_event = heap_per_event_in_flight(events);
    return figures;
}

// A median of paired ratios with the spread of the pairs, as a line of the table.
void print_pairs(char const* what, std::vector<double> const& ratios)
{
    auto const [low, high] = bench::spread(ratios);
    std::printf("  %s: median %.2f over %zu pairs, spread %.2f to %.2f\n", what, bench::median(ratios), ratios.size(),
        low, high);
}

} // namespace

int main(int argc, char** argv)
{
    int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // "ceiling" as the second argument measures the service's ceiling alone, for work on the service.
    bool const ceiling_only = argc > 2 && std::string_view(argv[2]) == "ceiling";
    Bench bench;
    if (!bench.start())
        return 1;
    Series ceiling;
    if (ceiling_only) {
        for (int round = 0; round < rounds; ++round) {
            auto figures = bench.ceiling_job("ceiling-" + std::to_string(round), kReferenceSize);
            if (!figures)
                return 1;
            ceiling.add(*figures);
        }
        bench.stop();
        std::printf("ceiling, %d items: %.0f events/s, its client %.1f us CPU/event, service busy %.0f%%\n",
            kReferenceSize, ceiling.median_rate(), ceiling.median_cpu_us(), ceiling.median_busy_percent());
        return 0;
    }

    std::map<int, Series> client;
    std::vector<double> pair_ratios; // client over ceiling, 2,000 items, one per pair
    std::string reference_job;
    for (int round = 0; round < rounds; ++round) {
        // The sizes take turns at going first, so that no size always meets the store at its smallest.
        for (std::size_t turn = 0; turn < std::size(kSizes); ++turn) {
            int const items = kSizes[(turn + round) % std::size(kSizes)];
            auto job_id = "job-" + std::to_string(items) + "-" + std::to_string(round);
            if (items != kReferenceSize) {
                auto figures = bench.client_job(job_id, items);
                if (!figures)
                    return 1;
                client[items].add(*figures);
                continue;
            }
            // The pairs: the ceiling and the client on the same job, one right after the other, the
            // ceiling first in every other pair. A 2,000-item job lasts a fraction of a second, so a
            // round runs several.
            for (int pair = 0; pair < kPairsPerRound; ++pair) {
                auto const name = std::to_string(round) + "-" + std::to_string(pair);
                std::optional<JobFigures> ours, theirs;
                bench::in_turns(
                    pair, [&] { theirs = bench.ceiling_job("ceiling-" + name, items); },
                    [&] { ours = bench.client_job(job_id + "-" + name, items); });
                if (!ours || !theirs)
                    return 1;
                ceiling.add(*theirs);
                client[items].add(*ours);
                pair_ratios.push_back(theirs->rate > 0 ? ours->rate / theirs->rate : 0);
                reference_job = job_id + "-" + name;
            }
        }
    }
    bench.stop();

    auto const events = events_as_sent(*bench.service, reference_job);
    if (events.size() != std::size_t(events_of(kReferenceSize))) {
        std::fprintf(stderr, "the service gave %zu events of %s\n", events.size(), reference_job.c_str());
        return 1;
    }
    auto const offline = offline_figures(events, rounds);
    if (!offline) {
        std::fprintf(stderr, "apply_job_event failed\n");
        return 1;
    }
    auto const group_size = realtime::details::EventWriter::kMaxGroup;
    auto const in_flight = realtime::details::EventWriter::kMaxInFlight;

    std::printf("job events end to end over loopback TLS (median of %d rounds; writer groups of at most %zu, at "
                "most %zu events in flight):\n",
        rounds, group_size, in_flight);
    std::printf("  %6s %7s %10s %18s %14s %22s %12s %16s\n", "items", "events", "events/s", "client CPU/event",
        "service busy", "raw commits/s just before", "page events", "resident peak");
    for (int items : kSizes)
        std::printf("  %6d %7lld %10.0f %15.1f us %13.0f%% %22.0f %12.0f %12.1f MiB\n", items,
            static_cast<long long>(events_of(items)), client[items].median_rate(), client[items].median_cpu_us(),
            client[items].median_busy_percent(), bench::median(client[items].raw_commits),
            bench::median(client[items].page_events), bench::median(client[items].resident_peak) / (1 << 20));
    std::printf("  pushed to the sink: %llu events, %.1f MiB of JSON in all\n",
        static_cast<unsigned long long>(bench.sink->events.load()),
        static_cast<double>(bench.sink->bytes.load()) / (1 << 20));
    std::printf("  ceiling (a channel that stores nothing), %d items: %.0f events/s, its client %.1f us CPU/event, "
                "service busy %.0f%% of one processor (near 100%%: the service is the limit)\n",
        kReferenceSize, ceiling.median_rate(), ceiling.median_cpu_us(), ceiling.median_busy_percent());
    print_pairs("end to end over the ceiling, 2000 items", pair_ratios);
    std::printf("  apply_job_event alone, %d items, the job first heard of by its events: %.0f events/s, %.1f us "
                "CPU/event\n",
        kReferenceSize, bench::median(offline->apply_rates), 1e6 * bench::median(offline->apply_cpu));
    std::printf("  apply_job_event alone, %d items, a job this client submitted: %.0f events/s, %.1f us CPU/event\n",
        kReferenceSize, bench::median(offline->submitted_rates), 1e6 * bench::median(offline->submitted_cpu));
    std::printf("  raw single-row commits: %.0f /s; raw commits of the same rows: %.0f /s heard of by events, "
                "%.0f /s submitted\n",
        bench::median(offline->raw_rates), bench::median(offline->same_rates),
        bench::median(offline->same_submitted_rates));
    std::printf("  in groups of %zu: apply_job_events %.1f us CPU/event, the same statements raw %.1f us\n", group_size,
        1e6 * bench::median(offline->grouped_cpu), 1e6 * bench::median(offline->raw_grouped_cpu));
    print_pairs("apply_job_events over the same statements raw", offline->grouped_ratios);
    print_pairs("apply_job_event alone over the same rows raw, first heard of by its events", offline->apply_ratios);
    print_pairs("apply_job_event alone over the same rows raw, a job this client submitted", offline->submitted_ratios);
    std::printf("  heap per event in flight: %.0f bytes; at the bound of %zu events: %.2f MiB\n",
        offline->heap_per_event, in_flight, offline->heap_per_event * static_cast<double>(in_flight) / (1 << 20));

    bench::Verdict verdict;
    double const at_125 = client[125].median_rate();
    double const at_2000 = client[2000].median_rate();
    verdict.line("end to end, 2000 items", at_2000, "end to end, 125 items", at_125, "events/s", Better::Higher, 0.80,
        "a longer job is written more slowly: per-event work that grows with the job");
    verdict.ratio_line("end to end, 2000 items", at_2000, "ceiling of the service (median of pairs)",
        ceiling.median_rate(), "events/s", bench::median(pair_ratios), Better::Higher, 0.90,
        "the writer falls behind the service: groups too small for the disk, or per-event statements that fill "
        "the writer's processor");
    verdict.line("client CPU per event, 20000 items", client[20000].median_cpu_us(), "client CPU per event, 2000 items",
        client[2000].median_cpu_us(), "us", Better::Lower, 1.30,
        "processor time per event grows with the job: a copy or a read of the whole job per event or per group");
    verdict.line("client CPU per event, 125 items", client[125].median_cpu_us(), "client CPU per event, 2000 items",
        client[2000].median_cpu_us(), "us", Better::Lower, 3.0,
        "a fixed cost per job or per group that dwarfs the events (a short job pays it on few events)");
    verdict.ratio_line("apply_job_events in groups, CPU per event", 1e6 * bench::median(offline->grouped_cpu),
        "the same statements raw", 1e6 * bench::median(offline->raw_grouped_cpu), "us",
        bench::median(offline->grouped_ratios), Better::Lower, 2.0,
        "the store's own work per event outweighs SQLite's: more statements per event than the group needs, or "
        "bookkeeping per event that a raw writer does not do");
    verdict.line("heap held by the events in flight at the bound", offline->heap_per_event * double(in_flight) / 1024,
        "16 MiB", 16 * 1024, "KiB", Better::Lower, 1.0,
        "the in-flight bound times an event's size holds more memory than a client should for a fast stream");
    // An item event here adds its item's row, or fills a PENDING one so that it grows: its commit
    // writes more pages than the single-row anchor's, whoever writes it. Against single rows the
    // store's target is bench_store_apply_events' (items updated in place); here apply_job_event is
    // held to the same rows written raw, which leaves only its own bookkeeping between the two.
    verdict.info("apply_job_event alone, job first heard of by its events", bench::median(offline->apply_rates),
        "raw single-row commits", bench::median(offline->raw_rates), "/s");
    verdict.info("apply_job_event alone, a job this client submitted", bench::median(offline->submitted_rates),
        "raw single-row commits", bench::median(offline->raw_rates), "/s");
    verdict.ratio_line("apply_job_event alone, job first heard of by its events", bench::median(offline->apply_rates),
        "raw commits of the same rows (median of pairs)", bench::median(offline->same_rates), "/s",
        bench::median(offline->apply_ratios), Better::Higher, 0.85,
        "an event alone costs more than its commit: statements or reads beyond the rows it writes");
    verdict.ratio_line("apply_job_event alone, a job this client submitted", bench::median(offline->submitted_rates),
        "raw commits of the same rows (median of pairs)", bench::median(offline->same_submitted_rates), "/s",
        bench::median(offline->submitted_ratios), Better::Higher, 0.85,
        "an event alone costs more than its commit: statements or reads beyond the rows it writes");
    std::fflush(stdout);
    return verdict.met ? 0 : 2;
}
