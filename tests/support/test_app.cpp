/*
 * Collects application events and command answers behind mutexes and condition variables, so test
 * threads can read or wait for them while the application emits them from its own threads.
 * make_test_app points XDG_DATA_HOME at a fresh folder before running the real setup. It then
 * routes the setup's emit function into the TestApp's EventLog.
 */
#include "support/test_app.h"

#include "shell/setup.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace tolvaren::testing {

void EventLog::push(std::string name, std::string payload)
{
    CapturedEvent event { std::move(name), std::move(payload) };
    {
        // The observer runs under its own mutex, not m_mutex, so it may call events() without
        // deadlock. A set_observer call waits for a running observer to finish.
        std::lock_guard observing(m_observer_mutex);
        if (m_observer)
            m_observer(event);
    }
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    // Notified after m_mutex is released; waiters recheck the event count in their predicate.
    m_changed.notify_all();
}

void EventLog::set_observer(std::function<void(CapturedEvent const&)> observer)
{
    std::lock_guard observing(m_observer_mutex);
    m_observer = std::move(observer);
}

std::vector<CapturedEvent> EventLog::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

bool EventLog::wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_events.size() >= count; });
}

std::unique_ptr<TestApp> make_test_app()
{
    auto app = std::make_unique<TestApp>();
    // Must be set before setup_app so that the setup's data goes under the fresh folder.
    setenv("XDG_DATA_HOME", app->home.path().c_str(), 1);
    shell::AppHandle handle;
    // The lambda captures the shared EventLog by value, keeping it alive for as long as the handle
    // is.
    handle.emit = [events = app->events](std::string_view name, std::string payload) {
        events->push(std::string(name), std::move(payload));
    };
    auto state = shell::setup_app(std::move(handle));
    if (!state) {
        ADD_FAILURE() << "setup_app failed: " << state.error().text;
        // On failure the app is still returned, with a null state.
        return app;
    }
    app->state = std::move(*state);
    return app;
}

shell::Resolve AnswerSlot::resolver()
{
    // Each call appends one answer. The lambda shares the state with the slot, so it stays usable
    // even if it runs after the slot is gone.
    return [shared = m_shared](bool ok, std::string json) {
        {
            std::lock_guard lock(shared->mutex);
            shared->answers.push_back({ ok, std::move(json) });
        }
        shared->changed.notify_all();
    };
}

std::optional<Answer> AnswerSlot::wait(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_shared->mutex);
    if (!m_shared->changed.wait_for(lock, timeout, [&] { return !m_shared->answers.empty(); }))
        return std::nullopt;
    // Gives the first answer even when more have arrived; count() tells how many there are.
    return m_shared->answers.front();
}

int AnswerSlot::count() const
{
    std::lock_guard lock(m_shared->mutex);
    return static_cast<int>(m_shared->answers.size());
}

} // namespace tolvaren::testing
