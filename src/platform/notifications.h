// Desktop notifications: freedesktop notifications over the D-Bus session bus (libnotify). The
// service is set up once, at start-up, under the application's name, and released at the end; only a
// title and a body are given, and the daemon decides how and for how long they are shown.
#pragma once

#include "util/result.h"

#include <string_view>

namespace tolvaren::platform {

// Sets up the notification service for the whole process; a second call changes nothing. Fails when
// libnotify cannot be initialised. Any thread.
Result<void> start_notification_service(std::string_view app_name);
// Releases it; from then on nothing is shown until it is set up again. Any thread.
void stop_notification_service();

// Shows one notification. Fails when the service is not set up or no notification daemon answers on
// the session bus; the failure carries no text meant for the user. Blocks until the daemon has
// accepted it; any thread.
Result<void> show_notification(std::string_view title, std::string_view body);

} // namespace tolvaren::platform
