/*
 * Builds the page's view of the core's status and pushes it to the page as JSON events. The
 * setters change the status block under its mutex and release it. Then emit_snapshot_event copies
 * the block afresh under that mutex, adds the store's client instance id, serializes the copy and
 * sends it through the app handle's emit callback. Job events go through emit_job when the handle
 * has it, tagged with the job id, and through the plain emit otherwise.
 */
#include "shell/snapshot.h"

#include "util/json.h"

namespace tolvaren::shell {

ClientSnapshot client_snapshot(AppState& state)
{
    ClientSnapshot snapshot;
    {
        // The block is copied whole under the lock, so a snapshot never mixes fields from two
        // concurrent setters.
        std::lock_guard lock(state.status.mutex);
        snapshot.status = state.status.value;
    }
    snapshot.client_instance_id = state.store->client_instance_id;
    return snapshot;
}

namespace {

void write_snapshot(util::json::Writer& writer, ClientSnapshot const& snapshot)
{
    auto const& status = snapshot.status;
    auto const& service = status.service;
    // The nested "service" object is closed by its own end_object before "clientInstanceId", which
    // belongs to the outer object.
    writer.begin_object()
        .key("authenticated")
        .boolean(status.authenticated)
        .optional_string("maskedKey", status.masked_key)
        .optional_integer("sessionExpiresAt", status.session_expires_at)
        .key("connectionPhase")
        .string(status.connection_phase)
        .key("service")
        .begin_object()
        .key("available")
        .boolean(service.available)
        .key("status")
        .string(service.status)
        .optional_string("reasonCode", service.reasonCode)
        .optional_string("restUntil", service.restUntil)
        .optional_integer("availabilityVersion", service.availabilityVersion)
        .optional_integer("maxItemsPerClientRequest", service.maxItemsPerClientRequest)
        .optional_boolean("professionalParserAvailable", service.professionalParserAvailable)
        .end_object()
        .key("clientInstanceId")
        .string(snapshot.client_instance_id)
        .end_object();
}

void emit(AppState& state, std::string payload)
{
    // A handle without an emit callback drops the event silently, and the caller is not told.
    if (state.app_handle.emit)
        state.app_handle.emit(kClientEventName, std::move(payload));
}

// A job event of `job_id`; `write_job` writes the job's stored record as its "job".
template<typename WriteJob> void emit_for_job(AppState& state, std::string const& job_id, WriteJob write_job)
{
    util::json::Writer writer;
    writer.begin_object().key("kind").string("job").key("job");
    write_job(writer);
    writer.end_object();
    // emit_job is given the job id beside the payload; without it the same JSON goes through emit
    // and the id is lost.
    if (state.app_handle.emit_job)
        state.app_handle.emit_job(kClientEventName, job_id, writer.take());
    else
        emit(state, writer.take());
}

} // namespace

std::string serialize_client_snapshot(ClientSnapshot const& snapshot)
{
    util::json::Writer writer;
    write_snapshot(writer, snapshot);
    return writer.take();
}

std::string snapshot_response(ClientSnapshot const& snapshot) { return serialize_client_snapshot(snapshot); }

void emit_snapshot_event(AppState& state)
{
    // Held across both the copy and the send: two callers cannot send their snapshots in the
    // opposite order to the one they read them in, so the page's latest snapshot is the newest
    // status.
    std::lock_guard order(state.snapshot_events);
    util::json::Writer writer;
    writer.begin_object().key("kind").string("snapshot").key("snapshot");
    write_snapshot(writer, client_snapshot(state));
    writer.end_object();
    emit(state, writer.take());
}

void emit_notice_event(AppState& state, std::string message)
{
    util::json::Writer writer;
    writer.begin_object().key("kind").string("notice").key("message").string(message).end_object();
    emit(state, writer.take());
}

void emit_job_event(AppState& state, store::JobRecord const& record)
{
    // The lambda refers to `record`, and emit_for_job calls it before returning, while the record
    // is still alive.
    emit_for_job(state, record.job_id, [&](util::json::Writer& writer) { store::write_job_record(writer, record); });
}

void emit_job_event(AppState& state, store::StoredJob const& stored)
{
    emit_for_job(state, stored->job_id, [&](util::json::Writer& writer) { store::write_stored_job(writer, stored); });
}

void set_connection_phase(AppState& state, std::string phase)
{
    {
        // Released before emit_snapshot_event, which takes this same mutex again inside
        // client_snapshot.
        std::lock_guard lock(state.status.mutex);
        state.status.value.connection_phase = std::move(phase);
    }
    emit_snapshot_event(state);
}

void set_service_status(AppState& state, ServiceStatus service)
{
    {
        std::lock_guard lock(state.status.mutex);
        state.status.value.service = std::move(service);
    }
    emit_snapshot_event(state);
}

void set_session_expiry(AppState& state, std::int64_t expires_at)
{
    // No event goes out; the new expiry reaches the page with the next snapshot some other writer
    // sends.
    std::lock_guard lock(state.status.mutex);
    state.status.value.session_expires_at = expires_at;
}

} // namespace tolvaren::shell
