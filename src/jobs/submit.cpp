// submit_job: checks its arguments and the client's state, hands one SubmitCommand to the realtime
// task and waits for the task's reply; a job that is still queued is refreshed once before answering.
#include "api/realtime_handle.h"
#include "api/signing.h"
#include "jobs/jobs.h"
#include "shell/commands.h"
#include "shell/snapshot.h"
#include "shell/task.h"
#include "util/text.h"
#include "util/compiler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_set>

namespace tolvaren::jobs {

namespace net = boost::asio;

namespace {

// Texts shown to the user; each failure path below returns exactly one of them.
constexpr char kNoItemsText[] = "没有可提交的商品 ID";
constexpr char kItemListInvalidText[] = "商品 ID 列表无效，请重新整理";
constexpr char kEditionInvalidText[] = "解析版本无效，请重新选择";
constexpr char kNotReadyText[] = "实时通道尚未就绪";
constexpr char kServiceBusyText[] = "服务繁忙，当前不接收新任务";
constexpr char kInterruptedText[] = "实时通道已中断";
constexpr char kTimeoutText[] = "任务提交超时，请检查历史任务后重试";

// Counted from the moment the command has been sent; it does not cover the checks before that.
constexpr std::chrono::seconds SUBMIT_REPLY_TIMEOUT { 30 };

// Only ASCII digits within the length bounds are accepted, so "12a" or a too-short id fails.
bool is_item_id(std::string_view text)
{
    if (text.size() < ITEM_ID_MIN_DIGITS || text.size() > ITEM_ID_MAX_DIGITS)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Outside the coroutine: see signed_request.
api::SubmitCommand make_submit_command(
    std::vector<std::string> item_ids, std::string edition, api::OneShotSender<api::SubmitReply> respond_to)
{
    return api::SubmitCommand { std::move(item_ids), std::move(edition), std::move(respond_to) };
}

} // namespace

Result<void> check_item_ids(std::vector<std::string> const& item_ids)
{
    if (item_ids.empty())
        return fail(kNoItemsText);
    // The set holds views into item_ids, which outlives it; a repeated id fails the insert and
    // therefore fails the whole list.
    std::unordered_set<std::string_view> seen;
    seen.reserve(item_ids.size());
    for (auto const& item_id : item_ids)
        if (!is_item_id(item_id) || !seen.insert(item_id).second)
            return fail(kItemListInvalidText);
    return {};
}

// Trims the text and upper-cases ASCII only: " professional " gives "PROFESSIONAL", and any other
// value fails.
Result<std::string> parser_edition(std::string_view argument)
{
    std::string edition(util::trim_white_space(argument));
    for (auto& c : edition)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    if (edition != "STANDARD" && edition != "PROFESSIONAL")
        return fail(kEditionInvalidText);
    return edition;
}

std::optional<api::RealtimeHandle> clone_submit_sender(shell::AppState& state)
{
    // Copies the handle under the realtime mutex, so the caller keeps its own copy after the lock
    // is released.
    std::lock_guard lock(state.realtime.mutex);
    return state.realtime.value;
}

Result<api::RealtimeHandle> submit_sender_or_not_ready(shell::AppState& state)
{
    auto handle = clone_submit_sender(state);
    // Both a missing handle and a handle without a command channel answer "not ready".
    if (!handle || !handle->commands)
        return fail(kNotReadyText);
    return std::move(*handle);
}

TOLVAREN_BEGIN_ASIO_FRAME_FALSE_REPORT
net::awaitable<Result<std::string>> submit_job(
    std::shared_ptr<shell::AppState> state, std::vector<std::string> item_ids, std::string parser_edition_argument)
{
    CO_TRY(check_item_ids(item_ids));
    auto edition = CO_TRY(parser_edition(parser_edition_argument));
    // Phase and service availability are read from one snapshot; failing either check returns
    // before anything is sent.
    auto snapshot = shell::client_snapshot(*state);
    if (snapshot.status.connection_phase != shell::kPhaseOnline)
        co_return fail(kNotReadyText);
    if (!snapshot.status.service.available)
        co_return fail(kServiceBusyText);
    auto handle = CO_TRY(submit_sender_or_not_ready(*state));

    // respond_to travels inside the command to the realtime task, while reply stays here to
    // receive its answer.
    auto [respond_to, reply] = api::make_oneshot<api::SubmitReply>();
    auto command = make_submit_command(std::move(item_ids), std::move(edition), std::move(respond_to));
    bool sent = co_await handle.commands->send(std::move(command));
    if (!sent)
        co_return fail(kNotReadyText);

    // The wait takes nothing, so losing the race against the deadline loses no reply; and a reply
    // that is there when the deadline fires still wins, because it is looked for first.
    using namespace net::experimental::awaitable_operators;
    net::steady_timer deadline(co_await net::this_coro::executor, SUBMIT_REPLY_TIMEOUT);
    co_await (reply.wait_ready() || deadline.async_wait(net::use_awaitable));
    auto answer = reply.try_take();
    if (!answer) {
        // With no answer, the clock tells the cases apart: past the expiry means a timeout,
        // otherwise the reply channel closed without an answer.
        if (std::chrono::steady_clock::now() >= deadline.expiry())
            co_return fail(kTimeoutText);
        co_return fail(kInterruptedText); // the task released the submission unanswered
    }
    // A failure reported by the task itself is returned unchanged.
    auto record = CO_TRY(std::move(*answer));

    // Only a QUEUED record is refreshed, and only once; a missing session or a failed fetch or
    // save silently keeps the record as replied.
    if (record.status == "QUEUED") {
        // Held across the detail request, its saving and the event, as sign-in and the refresh wait.
        auto guard = co_await state->session.lock_read();
        if (auto const& session = guard.session()) {
            auto detail = co_await api::fetch_job_detail(*state->api, *session, record.job_id);
            if (detail) {
                auto saved = store::save_job_detail(*state->store, session->owner_scope, *detail);
                if (saved) {
                    shell::emit_job_event(*state, *saved);
                    record = std::move(*saved);
                }
            }
        }
    }
    co_return store::job_record_to_value(std::move(record));
}
TOLVAREN_END_ASIO_FRAME_FALSE_REPORT

} // namespace tolvaren::jobs

namespace tolvaren::shell::commands {

// Argument errors are answered at once; otherwise the coroutine is spawned and resolve receives
// its result.
void submit_job(std::shared_ptr<AppState> state, CommandMessage message)
{
    CommandArgs args(message.command, message.args_json);
    auto item_ids = args.string_array("itemIds");
    if (!item_ids)
        return answer_shell_error(message.resolve, item_ids.error());
    auto edition = args.string("parserEdition");
    if (!edition)
        return answer_shell_error(message.resolve, edition.error());
    spawn_command(
        jobs::submit_job(std::move(state), std::move(*item_ids), std::move(*edition)), std::move(message.resolve));
}

} // namespace tolvaren::shell::commands
