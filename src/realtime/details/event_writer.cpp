#include "realtime/details/event_writer.h"

#include "shell/app_state.h"
#include "shell/runtime.h"
#include "shell/snapshot.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

namespace tolvaren::realtime::details {

namespace net = boost::asio;

namespace {

// The thread every connection's job events are written on. One thread: the store serialises its
// writes under one mutex anyway, and one writer keeps each connection's events in arrival order.
net::any_io_executor store_executor()
{
    static auto& context = shell::io_context_on_own_thread();
    return context.get_executor();
}

// Each job of a group once, as the group left it (every result of a job holds the same stored job),
// from the job of the last event backwards: the page is to get them in the order of their last
// events.
std::vector<store::StoredJob const*> last_of_each_job(std::vector<Result<store::StoredJob>> const& results)
{
    std::vector<store::StoredJob const*> jobs;
    for (auto i = results.size(); i-- > 0;) {
        if (!results[i] || !*results[i])
            continue;
        auto const& job_id = (*results[i])->job_id;
        if (std::none_of(jobs.begin(), jobs.end(), [&](auto const* shown) { return (*shown)->job_id == job_id; }))
            jobs.push_back(&*results[i]);
    }
    return jobs;
}

// The writing ends at a database failure anywhere in the group: a failed COMMIT fails every event
// that reached the store, and the group may end with events refused before it (a seq not above 0),
// whose own refusal says nothing about the database.
bool ends_writing(std::vector<Result<store::StoredJob>> const& results, std::size_t group_size)
{
    return results.size() < group_size || std::any_of(results.begin(), results.end(), [](auto const& result) {
        return !result && store::is_database_failure(result.error());
    });
}

// The events of a group with what the store made of them; those after a failed one have no result
// and are left out.
std::vector<WrittenEvent> written_events(std::vector<QueuedEvent> group, std::vector<Result<store::StoredJob>> results)
{
    std::vector<WrittenEvent> written;
    written.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        auto& event = group[i];
        auto const& result = results[i];
        Result<std::optional<CompletedJob>> outcome = std::nullopt;
        if (!result)
            outcome = std::unexpected(result.error());
        else if (event.type == "JOB_TERMINAL" && *result && (*result)->status == "COMPLETED")
            outcome = CompletedJob { (*result)->success_count, (*result)->failed_count };
        written.push_back({ std::move(event.type), event.seq, std::move(event.job_id), std::move(event.message_id),
            std::move(outcome) });
    }
    return written;
}

} // namespace

EventWriter::EventWriter(std::shared_ptr<shell::AppState> state, std::string owner_scope, net::any_io_executor strand,
    std::function<void()> handed_back, std::function<bool()> stopped)
    : m_state(std::move(state))
    , m_owner_scope(std::move(owner_scope))
    , m_strand(std::move(strand))
    , m_handed_back(std::move(handed_back))
    , m_stopped(std::move(stopped))
{
}

std::deque<WrittenEvent> EventWriter::take_written()
{
    return std::exchange(m_written, {});
}

void EventWriter::push(QueuedEvent event)
{
    bool post = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_ended)
            return;
        m_queue.push_back(std::move(event));
        post = !std::exchange(m_writing, true);
    }
    ++m_in_flight;
    if (post)
        net::post(store_executor(), [self = shared_from_this()] { self->write_groups(); });
}

void EventWriter::close()
{
    m_closed = true;
    m_written.clear();
}

void EventWriter::write_groups()
{
    for (;;) {
        auto group = take_group();
        if (group.empty())
            return;
        if (m_stopped()) {
            auto const done = group.size() + end_writing();
            net::post(m_strand, [self = shared_from_this(), done] { self->hand_back({}, done); });
            return;
        }
        std::vector<store::JobEventView> views;
        views.reserve(group.size());
        for (auto const& event : group)
            views.push_back({ event.type, event.seq, &event.payload });
        auto results = store::apply_job_events(*m_state->store, m_owner_scope, views);
        show_on_page(results);

        bool const failed = ends_writing(results, group.size());
        auto const done = group.size() + (failed ? end_writing() : 0);
        auto written = written_events(std::move(group), std::move(results));
        net::post(m_strand, [self = shared_from_this(), written = std::move(written), done]() mutable {
            self->hand_back(std::move(written), done);
        });
        if (failed)
            return;
    }
}

std::vector<QueuedEvent> EventWriter::take_group()
{
    std::lock_guard lock(m_mutex);
    if (m_ended || m_queue.empty()) {
        m_writing = false;
        return {};
    }
    auto const count = std::min(m_queue.size(), kMaxGroup);
    std::vector<QueuedEvent> group;
    group.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        group.push_back(std::move(m_queue.front()));
        m_queue.pop_front();
    }
    return group;
}

std::size_t EventWriter::end_writing()
{
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_writing = false;
    auto const dropped = m_queue.size();
    m_queue.clear();
    return dropped;
}

void EventWriter::show_on_page(std::vector<Result<store::StoredJob>> const& results)
{
    auto const to_page = last_of_each_job(results);
    // Under the lock that orders snapshot events: a sign-out sets the stop before its snapshot event,
    // so either these jobs reach the page ahead of that snapshot, or not at all.
    std::lock_guard order(m_state->snapshot_events);
    if (!m_stopped())
        for (auto shown = to_page.rbegin(); shown != to_page.rend(); ++shown)
            shell::emit_job_event(*m_state, **shown);
}

void EventWriter::hand_back(std::vector<WrittenEvent> written, std::size_t done)
{
    m_in_flight -= done;
    if (!m_closed)
        for (auto& event : written)
            m_written.push_back(std::move(event));
    m_handed_back();
}

} // namespace tolvaren::realtime::details
