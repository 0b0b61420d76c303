// The one shared application state: built by setup_app, kept by the shell for the whole process,
// and handed to every command. Each mutable part sits behind its own lock; the only nesting is the
// session read lock, then the job store's connection mutex (a queued job's refresh after submit).
#pragma once

#include "api/api_client.h"
#include "api/realtime_handle.h"
#include "api/session.h"
#include "store/job_store.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tolvaren::shell {

// The shell's application handle: how the core reaches the page. `emit` sends one application event
// with a JSON payload to every webview; it may be called from any thread and never fails visibly.
// `emit_job` sends an event that carries one job's stored record, named by its job id: the shell may
// let a later event of the same job take its place while both wait for the page (the page keeps the
// latest record of a job). Without it, job events go through `emit` like any other.
struct AppHandle {
    std::function<void(std::string_view event, std::string payload_json)> emit;
    std::function<void(std::string_view event, std::string job_id, std::string payload_json)> emit_job;
};

inline constexpr char kPhaseOffline[] = "OFFLINE";
inline constexpr char kPhaseConnecting[] = "CONNECTING";
inline constexpr char kPhaseReconnecting[] = "RECONNECTING";
inline constexpr char kPhaseOnline[] = "ONLINE";
inline constexpr char kPhaseSignedOut[] = "SIGNED_OUT";

// The service's availability as it last announced it. Members carry their wire names.
struct ServiceStatus {
    bool available { false };
    std::string status { "UNKNOWN" };
    std::optional<std::string> reasonCode;
    std::optional<std::string> restUntil;
    std::optional<std::int64_t> availabilityVersion;
    std::optional<std::int64_t> maxItemsPerClientRequest;
    std::optional<bool> professionalParserAvailable;

    friend bool operator==(ServiceStatus const&, ServiceStatus const&) = default;
};

struct ClientStatus {
    bool authenticated { false };
    std::optional<std::string> masked_key;
    std::optional<std::int64_t> session_expires_at;
    std::string connection_phase { kPhaseOffline };
    ServiceStatus service;
};

// A value and the plain mutex that guards it; held only for short synchronous sections.
template<typename T>
struct Guarded {
    std::mutex mutex;
    T value {};
};

struct AppState {
    AppHandle app_handle;
    std::shared_ptr<api::ApiClient const> api;
    std::shared_ptr<store::JobStore> store;
    api::SessionLock session;
    Guarded<std::optional<api::RealtimeHandle>> realtime;
    Guarded<std::unordered_set<std::string>> notified_jobs;
    Guarded<ClientStatus> status;
    // Held while a snapshot event is read and handed on, so that events leave in the order their
    // snapshots were read: the page keeps the last one, which then always shows the latest state.
    std::mutex snapshot_events;
};

} // namespace tolvaren::shell
