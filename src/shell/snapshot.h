// What the page learns of the core's state: the client snapshot, and the one application event
// "client-event" that pushes snapshots, job records and notices.
#pragma once

#include "shell/app_state.h"

#include <optional>
#include <string>

namespace tolvaren::store {
struct JobRecord;
class StoredJob;
} // namespace tolvaren::store

namespace tolvaren::shell {

struct ClientSnapshot {
    ClientStatus status;
    std::string client_instance_id;
};

inline constexpr char kClientEventName[] = "client-event";

// Copies the status block in one piece under its mutex, plus the store's client instance id.
ClientSnapshot client_snapshot(AppState&);

// The compact JSON of a snapshot: absent options are left out, never written as null.
std::string serialize_client_snapshot(ClientSnapshot const&);
std::string snapshot_response(ClientSnapshot const&);

// Sends one event to the page. Failures are dropped: the caller goes on either way.
void emit_snapshot_event(AppState&);
void emit_notice_event(AppState&, std::string message);
// Job events name the record's job, so that a later event of it may supersede this one on its way.
void emit_job_event(AppState&, store::JobRecord const&);
void emit_job_event(AppState&, store::StoredJob const&);

// Writes a status block; every writer releases the mutex before its snapshot event goes out.
void set_connection_phase(AppState&, std::string phase);
void set_service_status(AppState&, ServiceStatus);
void set_session_expiry(AppState&, std::int64_t expires_at); // sends no event

} // namespace tolvaren::shell
