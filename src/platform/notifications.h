// Desktop notifications: freedesktop notifications over the D-Bus session bus (libnotify). Only a
// title and a body are given; the daemon decides how and for how long they are shown.
#pragma once

#include "util/result.h"

#include <string_view>

namespace tolvaren::platform {

// Shows one notification. Fails when no notification daemon answers on the session bus; the
// failure carries no text meant for the user. Blocks until the daemon has accepted it; any thread.
Result<void> show_notification(std::string_view title, std::string_view body);

} // namespace tolvaren::platform
