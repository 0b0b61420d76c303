// A real application state for tests: setup_app run against a fresh data folder, with every
// application event captured so that a test can read or wait for it.
#pragma once

#include "shell/app_state.h"
#include "shell/dispatch.h"
#include "support/temp_dir.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvaren::testing {

struct CapturedEvent {
    std::string name;
    std::string payload;
};

class EventLog {
public:
    void push(std::string name, std::string payload);
    // Calls `observer` with every event as it arrives, on the thread that emits it and before the
    // emitting code goes on, so that a test can act at that very moment. An empty function removes
    // it; once that call returns, the old observer is not running and is not called again.
    void set_observer(std::function<void(CapturedEvent const&)> observer);
    std::vector<CapturedEvent> events() const;
    // Waits until at least `count` events have arrived; false on time-out.
    bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<CapturedEvent> m_events;
    std::mutex m_observer_mutex; // held while the observer runs
    std::function<void(CapturedEvent const&)> m_observer;
};

struct TestApp {
    TempDir home;
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    std::shared_ptr<shell::AppState> state;
};

// Points XDG_DATA_HOME at a fresh folder and runs the real setup. Aborts the test on failure.
std::unique_ptr<TestApp> make_test_app();

// Answers of one command, captured from its Resolve.
struct Answer {
    bool ok { false };
    std::string json;
};

class AnswerSlot {
public:
    shell::Resolve resolver();
    // Waits for the one answer; nullopt on time-out.
    std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    int count() const;

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Answer> answers;
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

} // namespace tolvaren::testing
