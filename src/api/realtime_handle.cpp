/*
 * Implements the bounded command channel and the shutdown watch that connect a RealtimeHandle with
 * its task, plus the out-of-line parts of the one-shot core. Each channel keeps its state in one
 * struct guarded by a single mutex, shared through shared_ptr by its sender and receiver objects.
 * Destructors set the matching "gone" flag and ring the struct's doorbell, so a waiting receiver
 * checks the state again. A sender that finds the command queue full parks its completion handler;
 * each command taken by the receiver wakes one parked sender. make_realtime_channels creates both
 * states and splits their ends between the handle and the task.
 */
#include "api/realtime_handle.h"

#include "shell/runtime.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>

namespace tolvaren::api {

namespace net = boost::asio;

namespace {

// The doorbells of the channels count their waits on the runtime's pool.
net::any_io_executor runtime_executor()
{
    return shell::async_runtime().get_executor();
}

} // namespace

namespace details {

OneShotCore::OneShotCore()
    : bell(runtime_executor())
{
}

void OneShotCore::close_sender()
{
    {
        std::lock_guard lock(mutex);
        sender_gone = true;
    }
    // The bell is rung after the lock is released, so it is never rung while the mutex is held;
    // the same order is kept by every sender and destructor below.
    bell.ring();
}

// The queue only grows in send, which checks the capacity under the mutex, so it never holds more
// than SUBMIT_CHANNEL_CAPACITY commands; blocked_senders holds callbacks that post a parked send's
// handler.
struct CommandChannel {
    std::mutex mutex;
    std::deque<SubmitCommand> queue;
    bool senders_gone { false };
    bool receiver_gone { false };
    std::deque<std::move_only_function<void()>> blocked_senders; // woken one per free slot
    util::Doorbell bell { runtime_executor() };

    // The caller's lock is released around the callback and held again on return; the callback
    // only posts, so the woken sender resumes later and checks for room itself.
    void wake_one_sender(std::unique_lock<std::mutex>& lock)
    {
        if (blocked_senders.empty())
            return;
        auto wake = std::move(blocked_senders.front());
        blocked_senders.pop_front();
        lock.unlock();
        wake();
        lock.lock();
    }
};

// version grows on every send, even of an unchanged value, so a receiver comparing it with its own
// seen count notices a repeated true as a change.
struct ShutdownWatch {
    std::mutex mutex;
    bool value { false };
    std::uint64_t version { 0 };
    bool senders_gone { false };
    bool receiver_gone { false };
    util::Doorbell bell { runtime_executor() };
};

} // namespace details

SubmitCommandSender::SubmitCommandSender(std::shared_ptr<details::CommandChannel> channel)
    : m_channel(std::move(channel))
{
}

// One sender object is shared by all copies of a handle, so this runs once; the ring lets a
// waiting receiver see senders_gone and finish after draining the queue.
SubmitCommandSender::~SubmitCommandSender()
{
    {
        std::lock_guard lock(m_channel->mutex);
        m_channel->senders_gone = true;
    }
    m_channel->bell.ring();
}

// The loop checks again after each wake, because another sender may have filled the freed slot
// first. Example: queue at 32, this send parks; try_receive leaves 31 and wakes it; the next pass
// pushes and the queue is back at 32.
net::awaitable<bool> SubmitCommandSender::send(SubmitCommand command)
{
    auto& channel = *m_channel;
    for (;;) {
        {
            std::lock_guard lock(channel.mutex);
            // Returning destroys the command with the coroutine frame, and its OneShotSender
            // destructor closes the reply channel.
            if (channel.receiver_gone)
                co_return false;
            if (channel.queue.size() < SUBMIT_CHANNEL_CAPACITY) {
                channel.queue.push_back(std::move(command));
                break;
            }
        }
        // The handler is either posted at once or stored for a later wake; in both cases the
        // coroutine resumes through post, never inside this call.
        co_await net::async_initiate<decltype(net::use_awaitable), void()>(
            [&channel](auto handler) {
                std::unique_lock lock(channel.mutex);
                // Room may have been made, or the receiver may have left, since the check above.
                if (channel.receiver_gone || channel.queue.size() < SUBMIT_CHANNEL_CAPACITY) {
                    lock.unlock();
                    net::post(std::move(handler));
                    return;
                }
                channel.blocked_senders.push_back(
                    [handler = std::move(handler)]() mutable { net::post(std::move(handler)); });
            },
            net::use_awaitable);
    }
    // Wakes a receiver waiting in wait_ready.
    channel.bell.ring();
    co_return true;
}

SubmitCommandReceiver::SubmitCommandReceiver(std::shared_ptr<details::CommandChannel> channel)
    : m_channel(std::move(channel))
{
}

SubmitCommandReceiver::~SubmitCommandReceiver()
{
    // A default-constructed or moved-from receiver has no channel and closes nothing.
    if (!m_channel)
        return;
    std::deque<SubmitCommand> dropped;
    std::deque<std::move_only_function<void()>> blocked;
    {
        std::lock_guard lock(m_channel->mutex);
        m_channel->receiver_gone = true;
        // The queue and the parked senders are swapped out under the lock, so that destroying
        // commands and running callbacks happen without the mutex.
        dropped.swap(m_channel->queue);
        blocked.swap(m_channel->blocked_senders);
    }
    // Dropping the queued commands outside the lock closes their reply channels; blocked senders
    // wake up, find the receiver gone and fail.
    dropped.clear();
    // Each woken send loops once more, sees receiver_gone and returns false.
    for (auto& wake : blocked)
        wake();
}

net::awaitable<void> SubmitCommandReceiver::wait_ready()
{
    auto& channel = *m_channel;
    for (;;) {
        {
            std::lock_guard lock(channel.mutex);
            if (!channel.queue.empty() || channel.senders_gone)
                co_return;
        }
        // A ring taken by a wait that was cancelled is not lost: the next wait looks at the queue first.
        if (!co_await channel.bell.wait())
            co_return;
    }
}

// Commands leave in arrival order; each one taken frees a slot, so exactly one parked sender, if
// any, is woken.
std::optional<SubmitCommand> SubmitCommandReceiver::try_receive()
{
    auto& channel = *m_channel;
    std::unique_lock lock(channel.mutex);
    if (channel.queue.empty())
        return std::nullopt;
    auto command = std::move(channel.queue.front());
    channel.queue.pop_front();
    channel.wake_one_sender(lock);
    return command;
}

// Commands queued before the last sender left are still delivered: finished needs the queue empty
// too.
bool SubmitCommandReceiver::finished() const
{
    std::lock_guard lock(m_channel->mutex);
    return m_channel->senders_gone && m_channel->queue.empty();
}

net::awaitable<std::optional<SubmitCommand>> SubmitCommandReceiver::receive()
{
    for (;;) {
        if (auto command = try_receive())
            co_return command;
        if (finished())
            co_return std::nullopt;
        co_await wait_ready();
        // Without this check, a cancelled wait_ready that returned early would let the loop wait
        // again; a cancelled receive gives nullopt instead.
        auto cancelled = (co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none;
        if (cancelled)
            co_return std::nullopt;
    }
}

ShutdownSender::ShutdownSender(std::shared_ptr<details::ShutdownWatch> watch)
    : m_watch(std::move(watch))
{
}

ShutdownSender::~ShutdownSender()
{
    {
        std::lock_guard lock(m_watch->mutex);
        m_watch->senders_gone = true;
    }
    // Wakes wait_change so take_change can report Closed.
    m_watch->bell.ring();
}

// Example: stop_realtime called twice sends true twice; version goes 1 then 2 and the receiver
// sees a change although the value stayed true.
bool ShutdownSender::send(bool value)
{
    {
        std::lock_guard lock(m_watch->mutex);
        if (m_watch->receiver_gone)
            return false;
        m_watch->value = value;
        ++m_watch->version;
    }
    m_watch->bell.ring();
    return true;
}

ShutdownReceiver::ShutdownReceiver(std::shared_ptr<details::ShutdownWatch> watch)
    : m_watch(std::move(watch))
{
}

ShutdownReceiver::~ShutdownReceiver()
{
    if (!m_watch)
        return;
    std::lock_guard lock(m_watch->mutex);
    // No ring is needed: only later sends look at this flag, and they fail at once.
    m_watch->receiver_gone = true;
}

bool ShutdownReceiver::current() const
{
    std::lock_guard lock(m_watch->mutex);
    return m_watch->value;
}

bool ShutdownReceiver::stop_requested() const
{
    std::lock_guard lock(m_watch->mutex);
    return m_watch->value || m_watch->senders_gone;
}

// Marks nothing seen, so a wait that loses a race leaves the change for take_change.
net::awaitable<void> ShutdownReceiver::wait_change()
{
    for (;;) {
        {
            std::lock_guard lock(m_watch->mutex);
            if (m_watch->version != m_seen || m_watch->senders_gone)
                co_return;
        }
        if (!co_await m_watch->bell.wait())
            co_return;
    }
}

std::optional<WatchChange> ShutdownReceiver::take_change()
{
    std::lock_guard lock(m_watch->mutex);
    // Changed is reported before Closed, so a value sent just before the last sender left is still
    // seen. Several sends collapse into one: with m_seen 0 and version 3, one Changed is returned
    // and m_seen becomes 3.
    if (m_watch->version != m_seen) {
        m_seen = m_watch->version;
        return WatchChange::Changed;
    }
    if (m_watch->senders_gone)
        return WatchChange::Closed;
    return std::nullopt;
}

net::awaitable<WatchChange> ShutdownReceiver::changed()
{
    for (;;) {
        if (auto change = take_change())
            co_return *change;
        co_await wait_change();
        auto cancelled = (co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none;
        // A cancelled wait is reported as Closed, which the task treats as the order to end.
        if (cancelled)
            co_return WatchChange::Closed;
    }
}

RealtimeChannels make_realtime_channels()
{
    auto commands = std::make_shared<details::CommandChannel>();
    auto watch = std::make_shared<details::ShutdownWatch>();
    RealtimeChannels channels;
    // The senders sit behind shared_ptr, so copies of the handle share one sender and the channel
    // closes only when the last copy lets go.
    channels.handle.commands = std::make_shared<SubmitCommandSender>(commands);
    channels.handle.shutdown = std::make_shared<ShutdownSender>(watch);
    channels.commands = SubmitCommandReceiver(std::move(commands));
    channels.shutdown = ShutdownReceiver(std::move(watch));
    return channels;
}

void stop_realtime(RealtimeHandle const& handle)
{
    // A handle without a shutdown sender is skipped; a false from send means the task has ended,
    // so it is ignored.
    if (handle.shutdown)
        (void)handle.shutdown->send(true);
}

} // namespace tolvaren::api
