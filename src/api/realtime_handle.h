// The caller's side of one realtime task, and the channels that connect it with the task:
// - a bounded channel of SubmitCommand (capacity 32) from submit_job to the task; it closes when the
//   last copy of its sender is released;
// - a watch of one boolean, the shutdown order, from the sign-in commands to the task; releasing the
//   last sender closes it, which the task also treats as the order to end;
// - a one-shot reply per SubmitCommand; a sender released without having answered closes it, so the
//   waiting side learns that no answer will come.
// All of them are safe to use from any thread; waiting never blocks a thread.
#pragma once

#include "util/doorbell.h"
#include "util/result.h"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvaren::store {
struct JobRecord;
}

namespace tolvaren::api {

inline constexpr std::size_t SUBMIT_CHANNEL_CAPACITY = 32;

namespace details {

// The part of a one-shot channel that does not depend on the value type.
struct OneShotCore {
    OneShotCore();
    virtual ~OneShotCore() = default;
    std::mutex mutex;
    bool sender_gone { false };
    bool receiver_gone { false };
    bool has_value { false };
    util::Doorbell bell;
    void close_sender();
};

template<typename T> struct OneShotState : OneShotCore {
    std::optional<T> value;
};

} // namespace details

template<typename T> class OneShotReceiver;

// Sends at most one value. Releasing it unanswered closes the channel.
template<typename T> class OneShotSender {
public:
    OneShotSender() = default;
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept
    {
        if (this != &other) {
            close();
            m_core = std::move(other.m_core);
        }
        return *this;
    }
    ~OneShotSender() { close(); }

    // False when the receiver is gone or a value was sent already; the value is then dropped.
    bool send(T value)
    {
        if (!m_core)
            return false;
        auto* state = static_cast<details::OneShotState<T>*>(m_core.get());
        {
            std::lock_guard lock(state->mutex);
            if (state->receiver_gone || state->has_value || state->sender_gone)
                return false;
            state->value.emplace(std::move(value));
            state->has_value = true;
        }
        state->bell.ring();
        return true;
    }

private:
    template<typename U> friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
    void close()
    {
        if (auto core = std::move(m_core))
            core->close_sender();
    }
    // Type-erased so that releasing a sender does not need the value type to be complete.
    std::shared_ptr<details::OneShotCore> m_core;
};

template<typename T> class OneShotReceiver {
public:
    OneShotReceiver() = default;
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
    ~OneShotReceiver()
    {
        if (m_state) {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_gone = true;
        }
    }

    // Returns once a value was sent or the sender is gone (or when cancelled); takes nothing, so it
    // may lose a race against a deadline without losing the reply.
    boost::asio::awaitable<void> wait_ready()
    {
        for (;;) {
            {
                std::lock_guard lock(m_state->mutex);
                if (m_state->has_value || m_state->sender_gone)
                    co_return;
            }
            if (!co_await m_state->bell.wait())
                co_return;
        }
    }

    // The value if it has been sent, without waiting.
    std::optional<T> try_take()
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->has_value)
            return std::nullopt;
        m_state->has_value = false;
        m_state->sender_gone = true;
        return std::move(m_state->value);
    }

    // The value, or nullopt when the sender was released without sending one (or the wait was
    // cancelled). Not to be raced: race wait_ready, then try_take.
    boost::asio::awaitable<std::optional<T>> receive()
    {
        for (;;) {
            {
                std::lock_guard lock(m_state->mutex);
                if (m_state->has_value) {
                    m_state->has_value = false;
                    m_state->sender_gone = true;
                    co_return std::move(m_state->value);
                }
                if (m_state->sender_gone)
                    co_return std::nullopt;
            }
            if (!co_await m_state->bell.wait())
                co_return std::nullopt;
        }
    }

private:
    template<typename U> friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
    std::shared_ptr<details::OneShotState<T>> m_state;
};

template<typename T> std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot()
{
    auto state = std::make_shared<details::OneShotState<T>>();
    OneShotSender<T> sender;
    OneShotReceiver<T> receiver;
    sender.m_core = state;
    receiver.m_state = std::move(state);
    return { std::move(sender), std::move(receiver) };
}

// What the realtime task answers a submission with: the stored job, or a user message.
using SubmitReply = Result<store::JobRecord>;

struct SubmitCommand {
    std::vector<std::string> item_ids;
    std::string parser_edition;
    OneShotSender<SubmitReply> respond_to;
};

namespace details {
struct CommandChannel;
struct ShutdownWatch;
} // namespace details

// The sending side of the bounded command channel. Shared by the copies of a RealtimeHandle; the
// channel closes when this object is released.
class SubmitCommandSender {
public:
    explicit SubmitCommandSender(std::shared_ptr<details::CommandChannel>);
    ~SubmitCommandSender();
    SubmitCommandSender(SubmitCommandSender const&) = delete;
    SubmitCommandSender& operator=(SubmitCommandSender const&) = delete;

    // Waits while the channel is full, without a deadline. False when the channel is closed (the task
    // has ended): the command is then discarded, which closes its reply channel.
    boost::asio::awaitable<bool> send(SubmitCommand command);

private:
    std::shared_ptr<details::CommandChannel> m_channel;
};

class SubmitCommandReceiver {
public:
    SubmitCommandReceiver() = default;
    explicit SubmitCommandReceiver(std::shared_ptr<details::CommandChannel>);
    SubmitCommandReceiver(SubmitCommandReceiver&&) noexcept = default;
    SubmitCommandReceiver& operator=(SubmitCommandReceiver&&) noexcept = default;
    // Releasing the receiver closes the channel: queued commands are dropped (their reply channels
    // close) and later sends fail at once.
    ~SubmitCommandReceiver();

    // The next command; nullopt once the channel is closed and empty. Do not race it against another
    // operation (awaitable operators): a command taken just as the other side wins is dropped with
    // the losing result. Race wait_ready instead, then take with try_receive.
    boost::asio::awaitable<std::optional<SubmitCommand>> receive();
    // Returns once a command is queued or the channel is finished; takes nothing, so losing a race
    // loses nothing. Also returns when cancelled.
    boost::asio::awaitable<void> wait_ready();
    // The next queued command, if any, without waiting.
    std::optional<SubmitCommand> try_receive();
    // Every sender is gone and nothing is queued.
    bool finished() const;

private:
    std::shared_ptr<details::CommandChannel> m_channel;
};

class ShutdownSender {
public:
    explicit ShutdownSender(std::shared_ptr<details::ShutdownWatch>);
    ~ShutdownSender(); // closes the watch
    ShutdownSender(ShutdownSender const&) = delete;
    ShutdownSender& operator=(ShutdownSender const&) = delete;
    // Replaces the value. False when no receiver is left.
    bool send(bool value);

private:
    std::shared_ptr<details::ShutdownWatch> m_watch;
};

enum class WatchChange { Changed, Closed };

class ShutdownReceiver {
public:
    ShutdownReceiver() = default;
    explicit ShutdownReceiver(std::shared_ptr<details::ShutdownWatch>);
    ShutdownReceiver(ShutdownReceiver&&) noexcept = default;
    ShutdownReceiver& operator=(ShutdownReceiver&&) noexcept = default;
    ~ShutdownReceiver();

    // The current value, without marking it seen.
    bool current() const;
    // True once the task has been told to stop, or every sender is gone (its handle was released):
    // either way the task ends and does nothing more for its account.
    bool stop_requested() const;
    // Waits until the value was replaced since this receiver last saw it, then marks it seen:
    // Changed. Closed as soon as every sender is gone and no unseen change is left. Like receive
    // above, not to be raced: race wait_change, then take_change.
    boost::asio::awaitable<WatchChange> changed();
    // Returns once there is an unseen change or the watch is closed (or when cancelled); marks nothing.
    boost::asio::awaitable<void> wait_change();
    // Changed (and marks it seen), Closed, or nullopt when there is nothing to report yet.
    std::optional<WatchChange> take_change();

private:
    std::shared_ptr<details::ShutdownWatch> m_watch;
    std::uint64_t m_seen { 0 };
};

// The caller's side of one realtime task. Releasing it releases `commands`, then `shutdown` (members
// alone would go the other way round), and assigning over it releases the old ones in that order too.
struct RealtimeHandle {
    std::shared_ptr<SubmitCommandSender> commands;
    std::shared_ptr<ShutdownSender> shutdown;

    RealtimeHandle() = default;
    RealtimeHandle(RealtimeHandle const&) = default;
    RealtimeHandle(RealtimeHandle&&) noexcept = default;
    RealtimeHandle& operator=(RealtimeHandle const&) = default;
    RealtimeHandle& operator=(RealtimeHandle&&) noexcept = default;
    ~RealtimeHandle()
    {
        commands.reset();
        shutdown.reset();
    }
};

// Both ends of a fresh pair of channels: the handle for AppState, the receivers for the task.
struct RealtimeChannels {
    RealtimeHandle handle;
    SubmitCommandReceiver commands;
    ShutdownReceiver shutdown;
};
RealtimeChannels make_realtime_channels();

// Sends true on the handle's shutdown watch; nothing happens when the task has ended already.
void stop_realtime(RealtimeHandle const& handle);

} // namespace tolvaren::api
