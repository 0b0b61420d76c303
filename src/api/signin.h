// Putting a Session into force and ending it: activate_session stores the session, marks the client
// signed in and starts the realtime task; logout_request ends a session at the service. The page
// commands login, login_remembered and logout (shell/commands.h) are built on these.
#pragma once

#include "api/api_client.h"
#include "api/session.h"
#include "shell/snapshot.h"

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace tolvaren::api {

inline constexpr char kInvalidKeyText[] = "请输入有效的 Key";
inline constexpr char kSavedKeyInvalidText[] = "已保存的 Key 无效，请重新输入";

// Stops the previous realtime task, stores the Session, marks the client authenticated and
// "CONNECTING", pushes a snapshot event, spawns the realtime supervisor with a fresh handle and keeps
// the handle. Never fails; gives the snapshot taken at its end.
boost::asio::awaitable<shell::ClientSnapshot> activate_session(
    std::shared_ptr<shell::AppState> state, SharedSession session);

// POST "/api/auth/logout" signed with the session. Its answer, data or message, is dropped.
boost::asio::awaitable<void> logout_request(ApiClient const& client, SharedSession session);

} // namespace tolvaren::api
