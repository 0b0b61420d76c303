// Writes a connection's job events to the store while the connection goes on reading.
//
// The store's commit waits for the disk, and the connection has the next events to read, parse and
// acknowledge meanwhile: the events are written on a thread of their own, in arrival order, and
// those that are waiting when the store becomes free are written as one group with one commit
// (store::apply_job_events). A slow stream is therefore written event by event, a fast one in groups
// as large as the disk makes them, without a timer and without holding anything back.
//
// Per group, in this order: the store write; the page gets each job of the group once, as the group
// left it; the events are handed back to the connection, which acknowledges them in arrival order.
// So every acknowledgement follows the write of its event and a page event that shows it. A database
// failure ends the writing: nothing after the failed event is written, and the events before it in
// its group are handed back as written.
//
// Once the client stops the connection's task (sign-out, or a sign-in with another Key) or lets go
// of it (a sign-in that stores its task over another's releases the other's handle), nothing
// more of its account is written or shown: a group not begun is dropped (its events were never
// acknowledged, so the service sends them again to the account's next connection), and a group
// being written is not shown to the page. Otherwise a writer still busy after sign-out would put the
// old account's jobs back into the page's emptied list, and after a switch of Keys it could take rows
// that the new Key's connection had just written back into the old Key's owner scope.
#pragma once

#include "store/job_store.h"
#include "util/json.h"
#include "util/result.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvaren::shell {
struct AppState;
}

namespace tolvaren::realtime::details {

// A job event waiting for the store: its envelope's type, seq and payload, and what its
// acknowledgement repeats.
struct QueuedEvent {
    std::string type;
    std::int64_t seq { 0 };
    std::string job_id;
    std::string message_id;
    util::json::Value payload;
};

// What the notification of a job that an event completed says.
struct CompletedJob {
    std::int64_t success_count { 0 };
    std::int64_t failed_count { 0 };
};

// An event the store is done with, as the connection needs it: written (with its job's counts when
// the event is a JOB_TERMINAL that left the job COMPLETED), or why the store refused it. The stored
// job itself went to the page; it is not held here, so that the store's cache of the job is never
// shared while the next group is written (a shared record is copied whole, items and all).
struct WrittenEvent {
    std::string type;
    std::int64_t seq { 0 };
    std::string job_id;
    std::string message_id;
    Result<std::optional<CompletedJob>> outcome;
};

class EventWriter : public std::enable_shared_from_this<EventWriter> {
public:
    // Events pushed and not yet handed back, at most: the connection stops reading while so many
    // wait, so a store slower than the service holds back the service, not memory. Four groups: one
    // being written and the next filling behind it, with room to spare. An event in flight holds
    // about 1.5 KiB (mostly its parsed payload), so the bound holds about 1.5 MiB.
    static constexpr std::size_t kMaxInFlight = 1024;
    // Events of one group, at most: the store's lock is held for one group at a time, and job
    // commands wait behind it. Measured end to end at 125, 2,000 and 20,000 items beside the
    // service's ceiling (bench_realtime_events, builds run in turns): with 64 the writer fell behind
    // whenever the disk committed slowly (about 250 commits a second: 7,200 to 8,000 events a second
    // at 20,000 items where 256 made 9,500), while 1,024 gained nothing over 256 at any speed of the
    // disk and holds the lock four times as long.
    static constexpr std::size_t kMaxGroup = 256;

    // `handed_back` runs on `strand` whenever written events are handed back (or, after close(), a
    // group is done); it wakes the connection's loop. `stopped` tells, from the store's thread, whether
    // the client has told the task to stop or released its handle; the stop must be set before the client shows the
    // page anything of its sign-out (a snapshot event), and it is read only while events are in flight.
    EventWriter(std::shared_ptr<shell::AppState>, std::string owner_scope, boost::asio::any_io_executor strand,
        std::function<void()> handed_back, std::function<bool()> stopped);

    // The rest is called on the strand.
    bool full() const { return m_in_flight >= kMaxInFlight; }
    std::size_t in_flight() const { return m_in_flight; }
    bool has_written() const { return !m_written.empty(); }
    std::deque<WrittenEvent> take_written();
    // Ignored once the writing has ended (a database failure that is on its way back).
    void push(QueuedEvent);
    // At the end of the connection: the events already given are still written, as they would have
    // been had they arrived a moment earlier, but nothing more is handed back (they are acknowledged
    // through the next connection's cursors, or sent again). in_flight() reaches 0 once they are.
    void close();

private:
    // On the store's thread.
    void write_groups();
    // The next group from the queue; empty (and the writing done) when there is none or the writing
    // has ended.
    std::vector<QueuedEvent> take_group();
    // Nothing more is written; returns how many queued events were dropped.
    std::size_t end_writing();
    void show_on_page(std::vector<Result<store::StoredJob>> const& results);

    void hand_back(std::vector<WrittenEvent>, std::size_t done); // on the strand

    std::shared_ptr<shell::AppState> m_state;
    std::string m_owner_scope;
    boost::asio::any_io_executor m_strand;
    std::function<void()> m_handed_back;
    std::function<bool()> m_stopped;

    // The strand's own.
    std::size_t m_in_flight { 0 };
    bool m_closed { false };
    std::deque<WrittenEvent> m_written;

    // Shared with the store's thread.
    std::mutex m_mutex;
    std::deque<QueuedEvent> m_queue;
    bool m_writing { false }; // write_groups is running or posted
    bool m_ended { false }; // a database failure: nothing more is written
};

} // namespace tolvaren::realtime::details
