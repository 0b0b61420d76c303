// The job commands: submission, the history (local list, refresh from the service, one job,
// withdrawal of a queued job) and the package download. Their page entry points are the command
// bodies of shell/commands.h; the pieces below are what they are built from.
#pragma once

#include "api/session.h"
#include "api/signing.h"
#include "shell/app_state.h"
#include "store/job_store.h"
#include "util/result.h"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

namespace tolvaren::jobs {

inline constexpr std::size_t HISTORY_DETAIL_CONCURRENCY = 8;
inline constexpr std::size_t ITEM_ID_MIN_DIGITS = 5;
inline constexpr std::size_t ITEM_ID_MAX_DIGITS = 20;

inline constexpr char kSignInFirstText[] = "请先登录";
inline constexpr char kJobIdInvalidText[] = "任务 ID 无效";

// A signed request without body. Built here, outside any coroutine: g++ 12 can destroy a member of an
// aggregate that a coroutine brace-initialises twice.
api::ApiRequest signed_request(api::ApiClient const& client, api::Session const& session, std::string method,
    std::string path, std::optional<api::QueryPairs> query = std::nullopt, std::vector<api::HttpHeader> extra = {});

// The signed-in session, taken under the read lock, which is released at once; null when signed out.
boost::asio::awaitable<api::SharedSession> current_session(shell::AppState&);

// The `jobId` texts of the job-list data, in array order, duplicates kept: the elements of `items`
// that are objects with a string `jobId`.
std::vector<std::string> summary_job_ids(util::json::Value const& data);

// The checks of a submission, in their order: the list, then the edition (trimmed, ASCII upper-cased,
// exactly "STANDARD" or "PROFESSIONAL").
Result<void> check_item_ids(std::vector<std::string> const& item_ids);
Result<std::string> parser_edition(std::string_view argument);

boost::asio::awaitable<Result<std::string>> submit_job(
    std::shared_ptr<shell::AppState>, std::vector<std::string> item_ids, std::string parser_edition);
boost::asio::awaitable<Result<std::string>> download_package(std::shared_ptr<shell::AppState>, std::string job_id);

boost::asio::awaitable<Result<std::string>> list_jobs(std::shared_ptr<shell::AppState>);
boost::asio::awaitable<Result<std::string>> refresh_history(std::shared_ptr<shell::AppState>);
boost::asio::awaitable<Result<std::string>> refresh_job(std::shared_ptr<shell::AppState>, std::string job_id);
boost::asio::awaitable<Result<std::string>> cancel_queued_job(std::shared_ptr<shell::AppState>, std::string job_id);

} // namespace tolvaren::jobs
