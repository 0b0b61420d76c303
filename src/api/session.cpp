/*
 * Implements the session's wiping destructors, the async read-write lock that holds the stored
 * session, the signed-out status and the session refresh. SessionLock keeps its reader count,
 * writer flag and arrival-ordered waiter queue under one mutex: acquire grants at once only when
 * nobody is queued, otherwise it parks the coroutine's handler, and release hands the lock to
 * waiters at the head and posts their handlers. The guards release the lock in their destructors.
 * refresh_session sends a signed refresh, derives the new session and stores it under the write
 * lock only while the stored handle is still the caller's.
 */
#include "api/session.h"

#include "api/http_client.h"
#include "api/login.h"
#include "api/signing.h"
#include "shell/app_state.h"
#include "shell/snapshot.h"
#include "util/wipe.h"
#include "util/compiler.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace tolvaren::api {

namespace {

// The body carries only the session id; the request is signed with the current session.
Result<HttpRequest> refresh_request(ApiClient const& client, Session const& session)
{
    auto body = util::json::Value::object({ { "sessionId", util::json::Value::from_string(session.session_id) } });
    ApiRequest request { client, session, "POST", "/api/auth/refresh", std::nullopt, std::move(body), {} };
    return build_signed_request(request);
}

} // namespace

DeviceSecret::~DeviceSecret()
{
    util::wipe_array(bytes);
}

Session::~Session()
{
    util::wipe_array(signing_key);
}

// The moved-from guard is left null, so only one destructor releases the lock.
SessionLock::ReadGuard::ReadGuard(ReadGuard&& other) noexcept
    : m_lock(std::exchange(other.m_lock, nullptr))
{
}

SessionLock::ReadGuard::~ReadGuard()
{
    if (m_lock)
        m_lock->release(false);
}

// Writers are excluded while a read guard lives, so the stored handle cannot change under it.
SharedSession const& SessionLock::ReadGuard::session() const
{
    return m_lock->m_session;
}

SessionLock::WriteGuard::WriteGuard(WriteGuard&& other) noexcept
    : m_lock(std::exchange(other.m_lock, nullptr))
{
}

SessionLock::WriteGuard::~WriteGuard()
{
    if (m_lock)
        m_lock->release(true);
}

SharedSession& SessionLock::WriteGuard::value()
{
    return m_lock->m_session;
}

// A writer needs no writer and no readers; a reader needs only no writer. Example: with two
// readers in, a writer is refused and a third reader is granted.
bool SessionLock::grantable(bool writer) const
{
    return writer ? !m_writer && m_readers == 0 : !m_writer;
}

boost::asio::awaitable<void> SessionLock::acquire(bool writer)
{
    {
        std::lock_guard lock(m_mutex);
        // Requiring an empty queue keeps arrival order: a reader arriving behind a queued writer
        // waits even while other readers hold the lock.
        if (m_waiters.empty() && grantable(writer)) {
            if (writer)
                m_writer = true;
            else
                ++m_readers;
            co_return;
        }
    }
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, writer](auto handler) {
            std::unique_lock lock(m_mutex);
            // The holder may have left between the check above and now.
            if (m_waiters.empty() && grantable(writer)) {
                if (writer)
                    m_writer = true;
                else
                    ++m_readers;
                lock.unlock();
                boost::asio::post(std::move(handler));
                return;
            }
            m_waiters.push_back(
                Waiter { writer, [handler = std::move(handler)]() mutable { boost::asio::post(std::move(handler)); } });
        },
        boost::asio::use_awaitable);
}

// Example: queue [R, R, W] when a writer leaves; both readers are granted, then W is not grantable
// with two readers in and stays queued.
void SessionLock::release(bool writer)
{
    std::vector<std::move_only_function<void()>> granted;
    {
        std::lock_guard lock(m_mutex);
        if (writer)
            m_writer = false;
        else
            --m_readers;
        while (!m_waiters.empty() && grantable(m_waiters.front().writer)) {
            auto waiter = std::move(m_waiters.front());
            m_waiters.pop_front();
            if (waiter.writer)
                m_writer = true;
            else
                ++m_readers;
            granted.push_back(std::move(waiter.wake));
            // A granted writer excludes everyone, so nothing behind it is looked at.
            if (m_writer)
                break;
        }
    }
    // Resumed through their own executors, never inside this call and never under the mutex.
    for (auto& wake : granted)
        wake();
}

std::size_t SessionLock::waiting()
{
    std::lock_guard lock(m_mutex);
    return m_waiters.size();
}

boost::asio::awaitable<SessionLock::ReadGuard> SessionLock::lock_read()
{
    co_await acquire(false);
    co_return ReadGuard(this);
}

boost::asio::awaitable<SessionLock::WriteGuard> SessionLock::lock_write()
{
    co_await acquire(true);
    co_return WriteGuard(this);
}

boost::asio::awaitable<SharedSession> SessionLock::current()
{
    auto guard = co_await lock_read();
    // The read guard is released when the coroutine returns, so the caller keeps only the copied
    // handle.
    co_return guard.session();
}

boost::asio::awaitable<SessionLock::WriteGuard> lock_session_for_write(shell::AppState& state)
{
    return state.session.lock_write();
}

void mark_signed_out(shell::AppState& state)
{
    {
        std::lock_guard lock(state.status.mutex);
        auto& status = state.status.value;
        status.authenticated = false;
        status.masked_key.reset();
        status.session_expires_at.reset();
        status.connection_phase = shell::kPhaseSignedOut;
        status.service = shell::ServiceStatus {};
    }
    // The snapshot is emitted after the status mutex is released.
    shell::emit_snapshot_event(state);
}

TOLVAREN_BEGIN_ASIO_FRAME_FALSE_REPORT
boost::asio::awaitable<Result<SharedSession>> refresh_session(
    shell::AppState& state, SharedSession const& current, SharedSession& owned)
{
    auto request = CO_TRY(refresh_request(*state.api, *current));
    auto sent = co_await send_http(*state.api->http, std::move(request));
    auto response = CO_TRY(std::move(sent));
    auto data = read_login_envelope(response);
    // Wiped before the parse result is checked, so the body is cleared whether or not the envelope
    // was valid.
    util::wipe_string(response.body); // it may carry a plain backend key
    auto login = CO_TRY(std::move(data));
    // The new session keeps the device secret, masked Key and owner scope of the session being
    // refreshed.
    auto derived
        = CO_TRY(derive_session(std::move(login), current->device_secret, current->masked_key, current->owner_scope));
    {
        // Stored only while the stored session is still ours.
        auto guard = co_await lock_session_for_write(state);
        // A sign-out that stored null, or a new sign-in that stored another handle, makes this
        // comparison fail, and nothing is written.
        if (guard.value() == owned) {
            shell::set_session_expiry(state, derived->expires_at);
            guard.value() = derived;
            owned = derived;
        }
    }
    // The derived session is returned even when it was not stored.
    co_return derived;
}
TOLVAREN_END_ASIO_FRAME_FALSE_REPORT

} // namespace tolvaren::api
