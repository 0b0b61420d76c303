// The history commands. None of them holds the session lock across a request or a save: each takes a
// handle of the session at its start and finishes with it, even if a sign-out or a new sign-in
// replaces the stored one meanwhile.
#include "api/signing.h"
#include "jobs/job_id.h"
#include "jobs/jobs.h"
#include "shell/commands.h"
#include "shell/snapshot.h"
#include "shell/task.h"
#include "util/compiler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvaren::jobs {

namespace net = boost::asio;
namespace json = util::json;

api::ApiRequest signed_request(api::ApiClient const& client, api::Session const& session, std::string method,
    std::string path, std::optional<api::QueryPairs> query, std::vector<api::HttpHeader> extra)
{
    // The empty sixth member is the request's body; the extra headers come after it, which is how
    // download_package passes its token header.
    return api::ApiRequest { client, session, std::move(method), std::move(path), std::move(query), std::nullopt,
        std::move(extra) };
}

net::awaitable<api::SharedSession> current_session(shell::AppState& state)
{
    co_return co_await state.session.current();
}

// Any shape other than the expected one gives fewer ids, never an error: data that is not an
// object, or has no `items` array, gives an empty list, and
// {"items":[{"jobId":"a"},3,{"jobId":7},{"jobId":"a"}]} gives ["a","a"].
std::vector<std::string> summary_job_ids(json::Value const& data)
{
    std::vector<std::string> ids;
    auto const* items = data.is_object() ? data.find("items") : nullptr;
    if (!items || !items->is_array())
        return ids;
    for (auto const& item : items->elements) {
        auto const* job_id = item.is_object() ? item.find("jobId") : nullptr;
        if (job_id && job_id->is_string())
            ids.push_back(job_id->text);
    }
    return ids;
}

namespace {

using DetailOutcome = Result<json::Value>;

api::QueryPairs limit_query()
{
    // The list request asks for at most 200 summaries, which also bounds how many details
    // refresh_history fetches.
    return api::QueryPairs { { "limit", "200" } };
}

// One fetch per id, started in id order, at most HISTORY_DETAIL_CONCURRENCY outstanding; the outcomes
// come back in the order the requests completed. Everything runs on one strand, so the shared list
// needs no lock, and the waiting coroutine is on that strand before any fetch can finish.
net::awaitable<std::vector<DetailOutcome>> fetch_details(
    api::ApiClient const& client, api::SharedSession session, std::vector<std::string> ids)
{
    // This return is needed: with no ids, no worker would start, so nothing would cancel all_done,
    // and the wait below would never end.
    if (ids.empty())
        co_return std::vector<DetailOutcome> {};
    auto strand = net::make_strand(co_await net::this_coro::executor);
    // This coroutine moves onto the strand before any worker is spawned there, so the shared
    // counters are only touched on that strand.
    co_await net::dispatch(strand, net::use_awaitable);

    struct Shared {
        explicit Shared(net::strand<net::any_io_executor> const& strand)
            : all_done(strand, net::steady_timer::time_point::max())
        {
        }
        std::vector<std::string> ids;
        std::size_t next { 0 };
        std::size_t running { 0 };
        std::vector<DetailOutcome> outcomes;
        net::steady_timer all_done;
    };
    auto shared = std::make_shared<Shared>(strand);
    shared->ids = std::move(ids);
    shared->outcomes.reserve(shared->ids.size());

    auto worker = [](std::shared_ptr<Shared> shared, api::ApiClient const& client,
                      api::SharedSession session) -> net::awaitable<void> {
        // next is read and incremented before the co_await, all on the strand, so no two workers
        // take the same index; each worker takes a new id whenever its fetch ends.
        while (shared->next < shared->ids.size()) {
            std::string job_id = shared->ids[shared->next++];
            auto outcome = co_await api::fetch_job_detail(client, *session, std::move(job_id));
            shared->outcomes.push_back(std::move(outcome));
        }
        // The last worker to leave cancels the timer; the outcomes are complete by then, because
        // each worker pushes its outcome before it checks the loop.
        if (--shared->running == 0)
            shared->all_done.cancel();
    };
    // 3 ids start 3 workers, while 20 ids start 8 workers that share out the 20 between them.
    shared->running = std::min(HISTORY_DETAIL_CONCURRENCY, shared->ids.size());
    for (std::size_t i = 0, workers = shared->running; i < workers; ++i)
        net::co_spawn(strand, worker(shared, client, session), net::detached);
    // as_tuple turns the cancellation into a value, so the aborted wait does not throw.
    co_await shared->all_done.async_wait(net::as_tuple(net::use_awaitable));
    co_return std::move(shared->outcomes);
}

// Fetches one job's detail, saves it and pushes it; the saved record is the answer.
TOLVAREN_BEGIN_ASIO_FRAME_FALSE_REPORT
net::awaitable<Result<std::string>> fetch_save_and_push(
    shell::AppState& state, api::SharedSession session, std::string job_id)
{
    auto fetched = co_await api::fetch_job_detail(*state.api, *session, std::move(job_id));
    // A failed fetch or save becomes the command's answer, and nothing is pushed to the page.
    auto detail = CO_TRY(std::move(fetched));
    auto saved = CO_TRY(store::save_job_detail(*state.store, session->owner_scope, detail));
    shell::emit_job_event(state, saved);
    co_return store::job_record_to_value(std::move(saved));
}
TOLVAREN_END_ASIO_FRAME_FALSE_REPORT

} // namespace

net::awaitable<Result<std::string>> list_jobs(std::shared_ptr<shell::AppState> state)
{
    auto session = co_await current_session(*state);
    // When signed out, the answer is an empty list rather than an error, unlike the other history
    // commands.
    if (!session)
        co_return std::string("[]");
    auto records = CO_TRY(store::list_local_jobs(*state->store, session->owner_scope));
    co_return store::serialize_job_list(std::move(records));
}

TOLVAREN_BEGIN_ASIO_FRAME_FALSE_REPORT
net::awaitable<Result<std::string>> refresh_history(std::shared_ptr<shell::AppState> state)
{
    auto session = co_await current_session(*state);
    if (!session)
        co_return fail(kSignInFirstText);

    auto request = signed_request(*state->api, *session, "GET", "/api/collection-jobs", limit_query());
    auto answer = co_await api::send_api_request(std::move(request));
    auto listed = CO_TRY(std::move(answer));

    auto outcomes = co_await fetch_details(*state->api, session, summary_job_ids(listed));
    // Saved one after another in completion order; a failed fetch or save only skips that job.
    for (auto const& outcome : outcomes) {
        if (!outcome)
            continue;
        // Saving takes place here, after every fetch has ended, not on the strand.
        auto saved = store::save_job_detail(*state->store, session->owner_scope, *outcome);
        if (saved)
            shell::emit_job_event(*state, *saved);
    }

    // The answer is the whole local list for this owner, so jobs that were saved earlier and
    // missed by this refresh still appear.
    auto records = CO_TRY(store::list_local_jobs(*state->store, session->owner_scope));
    co_return store::serialize_job_list(std::move(records));
}
TOLVAREN_END_ASIO_FRAME_FALSE_REPORT

net::awaitable<Result<std::string>> refresh_job(std::shared_ptr<shell::AppState> state, std::string job_id)
{
    // The id is checked before the session is taken, so a malformed id fails at once and only UUID
    // text reaches the request path built below.
    if (!is_uuid_text(job_id))
        co_return fail(kJobIdInvalidText);
    auto session = co_await current_session(*state);
    if (!session)
        co_return fail(kSignInFirstText);
    co_return co_await fetch_save_and_push(*state, std::move(session), std::move(job_id));
}

net::awaitable<Result<std::string>> cancel_queued_job(std::shared_ptr<shell::AppState> state, std::string job_id)
{
    if (!is_uuid_text(job_id))
        co_return fail(kJobIdInvalidText);
    auto session = co_await current_session(*state);
    if (!session)
        co_return fail(kSignInFirstText);

    auto request = signed_request(*state->api, *session, "POST", "/api/collection-jobs/" + job_id + "/queue-cancel");
    auto cancelled = co_await api::send_api_request(std::move(request));
    // A refused withdrawal ends the command; on success the job is fetched again, so the store and
    // the page see its new state.
    CO_TRY(std::move(cancelled));
    co_return co_await fetch_save_and_push(*state, std::move(session), std::move(job_id));
}

} // namespace tolvaren::jobs

namespace tolvaren::shell::commands {

void list_jobs(std::shared_ptr<AppState> state, CommandMessage message)
{
    spawn_command(jobs::list_jobs(std::move(state)), std::move(message.resolve));
}

void refresh_history(std::shared_ptr<AppState> state, CommandMessage message)
{
    spawn_command(jobs::refresh_history(std::move(state)), std::move(message.resolve));
}

void refresh_job(std::shared_ptr<AppState> state, CommandMessage message)
{
    // When the arguments give no string jobId, the command is answered with that error at once and
    // no coroutine is spawned.
    CommandArgs args(message.command, message.args_json);
    auto job_id = args.string("jobId");
    if (!job_id)
        return answer_shell_error(message.resolve, job_id.error());
    spawn_command(jobs::refresh_job(std::move(state), std::move(*job_id)), std::move(message.resolve));
}

void cancel_queued_job(std::shared_ptr<AppState> state, CommandMessage message)
{
    CommandArgs args(message.command, message.args_json);
    // Same argument handling as refresh_job; the id's format is checked later, inside the
    // coroutine.
    auto job_id = args.string("jobId");
    if (!job_id)
        return answer_shell_error(message.resolve, job_id.error());
    spawn_command(jobs::cancel_queued_job(std::move(state), std::move(*job_id)), std::move(message.resolve));
}

} // namespace tolvaren::shell::commands
