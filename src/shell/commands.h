// The bodies of the task commands, one per command of the table in dispatch.cpp. Each reads its
// arguments, runs on the async runtime and answers exactly once.
#pragma once

#include "shell/dispatch.h"

namespace tolvaren::shell::commands {

void login(std::shared_ptr<AppState>, CommandMessage);
void login_remembered(std::shared_ptr<AppState>, CommandMessage);
void logout(std::shared_ptr<AppState>, CommandMessage);
void submit_job(std::shared_ptr<AppState>, CommandMessage);
void list_jobs(std::shared_ptr<AppState>, CommandMessage);
void refresh_history(std::shared_ptr<AppState>, CommandMessage);
void refresh_job(std::shared_ptr<AppState>, CommandMessage);
void cancel_queued_job(std::shared_ptr<AppState>, CommandMessage);
void download_package(std::shared_ptr<AppState>, CommandMessage);
void check_update(std::shared_ptr<AppState>, CommandMessage);
void install_update(std::shared_ptr<AppState>, CommandMessage);

} // namespace tolvaren::shell::commands
