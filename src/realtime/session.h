// One attempt of the realtime channel: refresh the login session when it is close to its expiry,
// fetch a connection ticket, open the secure WebSocket, authenticate, say HELLO with the job cursors,
// and then serve the stop signal, the heartbeat, submissions and the service's frames until something
// ends the attempt. The supervisor runs one attempt after another.
#pragma once

#include "api/realtime_handle.h"
#include "api/session.h"
#include "util/result.h"

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolvaren::shell {
struct AppState;
}

namespace tolvaren::realtime {

inline constexpr std::int64_t SESSION_REFRESH_MARGIN_MS = 300000;
inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL { 25 };
inline constexpr std::array<std::uint32_t, 7> RECONNECT_DELAYS_SECS { 1, 2, 4, 8, 16, 30, 60 };
inline constexpr std::int64_t REQUIRED_CAPABILITY_FLAGS = 3;

// Reasons for the supervisor, not user messages. SESSION_EXPIRED signs the client out, by its kind
// (FailureKind::SessionExpired, set here) or by its exact text (also a service's own words);
// SESSION_REFRESH is Plain (the next attempt refreshes the session).
inline constexpr char kSessionExpiredReason[] = "SESSION_EXPIRED";
inline constexpr char kSessionRefreshReason[] = "SESSION_REFRESH";

inline constexpr char kNotReadyText[] = "实时通道尚未就绪";
inline constexpr char kClientExitedText[] = "客户端已退出";
inline constexpr char kRenewingText[] = "登录正在续期，请稍后重试";
inline constexpr char kInterruptedText[] = "实时通道已中断";
inline constexpr char kReadFailedText[] = "实时通道通信失败";
inline constexpr char kClosedText[] = "实时通道已关闭";
inline constexpr char kAuthReplyInvalidText[] = "实时通道认证响应无效";
inline constexpr char kEventWithoutJobIdText[] = "任务事件缺少 jobId";
inline constexpr char kEventWithoutSeqText[] = "任务事件缺少 seq";
inline constexpr char kNotificationTitle[] = "解析任务已完成";

// The current UTC time in Unix milliseconds.
std::int64_t system_unix_ms();

// The clock of the channel. Only tests change it: a shorter second makes the reconnect waits pass
// quicker, in the same proportions as the real table, and a clock of their own puts the session's
// expiry exactly where a test wants it.
struct Timing {
    std::chrono::milliseconds heartbeat_interval { HEARTBEAT_INTERVAL };
    std::chrono::milliseconds reconnect_unit { std::chrono::seconds(1) };
    std::function<std::int64_t()> unix_ms { system_unix_ms }; // for the expiry margin only
};

// The wait before the attempt that follows `attempts` earlier waits: 1, 2, 4, 8, 16, 30, then 60 s.
std::uint32_t reconnect_delay_secs(std::uint64_t attempts);

// "成功 {} 条，失败 {} 条"
std::string notification_body(std::int64_t success_count, std::int64_t failed_count);

// What one realtime task keeps across its attempts.
struct TaskContext {
    TaskContext(std::shared_ptr<shell::AppState> state_, api::SubmitCommandReceiver& commands_,
        api::ShutdownReceiver& shutdown_, Timing timing_, api::SharedSession owned_session_)
        : state(std::move(state_))
        , commands(commands_)
        , shutdown(shutdown_)
        , timing(timing_)
        , owned_session(std::move(owned_session_))
    {
    }

    std::shared_ptr<shell::AppState> state;
    api::SubmitCommandReceiver& commands;
    api::ShutdownReceiver& shutdown;
    Timing timing;
    // The session this task last found stored or stored itself. While the stored one is this one
    // the task is the current one; an older task that a new sign-in or a logout replaced writes
    // neither the phase nor the session any more.
    api::SharedSession owned_session;
    // A command taken from the channel that no attempt has handled yet: the next attempt takes it
    // first, so that an attempt's end never loses a queued submission.
    std::optional<api::SubmitCommand> carried_command;
};

// Writes the phase and pushes a snapshot, unless another task has taken over. Takes the session
// read lock around the write, so that a newer sign-in's phase cannot be overwritten afterwards.
boost::asio::awaitable<void> set_phase_if_current(TaskContext&, char const* phase);

// One attempt. Success or a failure; must run on a strand. The session refresh and the ticket
// run there; the connection itself (connect, AUTH, the loop and its end) on a strand of the realtime
// channel's own thread, which is also where its events' store operations run.
boost::asio::awaitable<Result<void>> run_realtime_session(TaskContext&);

} // namespace tolvaren::realtime
