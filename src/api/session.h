// The signed-in session and the async read-write lock that holds it in the application state.
//
// A Session is built once by derive_session and never changed; it is shared through reference-counted
// handles, so an operation that took a handle finishes with it even after a refresh, a new sign-in or
// a logout replaced the stored one. Its signing key is wiped when the Session is released, and the
// device secret when the last Session of its refresh chain lets go of it.
#pragma once

#include "util/result.h"

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tolvaren::shell {
struct AppState;
}

namespace tolvaren::api {

// The 32 random bytes of one login, shared by every Session of its refresh chain.
struct DeviceSecret {
    std::array<std::uint8_t, 32> bytes {};
    DeviceSecret() = default;
    ~DeviceSecret();
    DeviceSecret(DeviceSecret const&) = delete;
    DeviceSecret& operator=(DeviceSecret const&) = delete;
};

struct Session {
    std::string session_id;
    std::string masked_key;
    std::string owner_scope;
    std::array<std::uint8_t, 32> signing_key {};
    std::shared_ptr<DeviceSecret const> device_secret;
    std::int64_t expires_at { 0 };

    ~Session();
};

using SharedSession = std::shared_ptr<Session const>;

// An async read-write lock over the optional stored Session (a null handle means none). Waiting never
// blocks a thread: a waiter is resumed through its own executor when the lock is granted. Waiters are
// served in arrival order, so a writer is not starved by a stream of readers; consecutive readers at
// the head of the queue are let in together. Any thread.
class SessionLock {
public:
    class ReadGuard {
    public:
        ReadGuard(ReadGuard&& other) noexcept;
        ReadGuard& operator=(ReadGuard&&) = delete;
        ~ReadGuard();
        SharedSession const& session() const;

    private:
        friend class SessionLock;
        explicit ReadGuard(SessionLock* lock)
            : m_lock(lock)
        {
        }
        SessionLock* m_lock;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard&& other) noexcept;
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard();
        // The stored value; assigning to it swaps the session and releases the replaced handle.
        SharedSession& value();

    private:
        friend class SessionLock;
        explicit WriteGuard(SessionLock* lock)
            : m_lock(lock)
        {
        }
        SessionLock* m_lock;
    };

    SessionLock() = default;
    SessionLock(SessionLock const&) = delete;
    SessionLock& operator=(SessionLock const&) = delete;

    boost::asio::awaitable<ReadGuard> lock_read();
    boost::asio::awaitable<WriteGuard> lock_write();
    // Takes the read lock, copies the handle and releases the lock at once.
    boost::asio::awaitable<SharedSession> current();
    // How many lock requests wait for their turn (any thread; the answer may be stale at once).
    [[nodiscard]] std::size_t waiting();

private:
    struct Waiter {
        bool writer;
        std::move_only_function<void()> wake;
    };
    boost::asio::awaitable<void> acquire(bool writer);
    bool grantable(bool writer) const;
    void release(bool writer);

    std::mutex m_mutex;
    std::size_t m_readers { 0 };
    bool m_writer { false };
    std::deque<Waiter> m_waiters;
    SharedSession m_session;
};

// Waits, without blocking a thread, until it holds the session lock of the state for writing.
boost::asio::awaitable<SessionLock::WriteGuard> lock_session_for_write(shell::AppState& state);

// Writes the signed-out status (not authenticated, no masked Key, no expiry, phase "SIGNED_OUT", the
// service status reset) and pushes a snapshot event after releasing the status mutex.
void mark_signed_out(shell::AppState& state);

// Refreshes `current` over HTTP (POST /api/auth/refresh) and returns the session that replaces it.
// The new session is stored, with its expiry in the status, only while the stored one is still
// `owned`, which then becomes the new one too: a sign-out or a new sign-in that finished while the
// request was in flight is not overwritten. A failure gives the failing step's message (the request,
// the service's answer, or the session's derivation) and changes nothing.
boost::asio::awaitable<Result<SharedSession>> refresh_session(
    shell::AppState& state, SharedSession const& current, SharedSession& owned);

} // namespace tolvaren::api
