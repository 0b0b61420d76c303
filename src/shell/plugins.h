// The facilities that start-up adds before the shell is built, as this platform has them: the
// desktop-notification service, the application updater with its public key, and the delta-update
// extension with its settings. The shell only calls these; they run headless as well.
#pragma once

#include "shell/config.h"
#include "util/result.h"

#include <string_view>

namespace tolvaren::shell {

// Steps 3 to 5 of start-up for the built-in key text: sets up the notification service, gives the
// updater the whole key text when the key is configured (not empty after trimming) and no key
// otherwise, and only with a configured key adds the delta-update extension with the settings written
// here. Fails with a description when the notification service cannot be set up.
Result<void> add_plugins(std::string_view updater_pubkey);

// The notification service under the product name; set up once.
Result<void> add_notification_facility();
// At the end of the run: nothing is shown after it.
void release_notification_facility();

} // namespace tolvaren::shell
