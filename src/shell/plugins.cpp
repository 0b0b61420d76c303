/*
 * Adds the start-up facilities in order: the notification service first, then the updater, which
 * gets the key text only when it trims to something, and, in that same case only, the delta-update
 * extension with default settings.
 */
#include "shell/plugins.h"

#include "platform/notifications.h"
#include "updater/updater.h"

#include <optional>
#include <string>

namespace tolvaren::shell {

Result<void> add_notification_facility()
{
    if (!platform::start_notification_service(kProductName))
        return fail("cannot set up the desktop-notification service");
    return {};
}

void release_notification_facility()
{
    platform::stop_notification_service();
}

Result<void> add_plugins(std::string_view updater_pubkey)
{
    bool key_configured = updater_key_configured(updater_pubkey);
    TRY(add_notification_facility());
    updater::add_updater(key_configured ? std::optional<std::string>(updater_pubkey) : std::nullopt);
    if (key_configured)
        updater::add_delta_update_extension(DeltaUpdateSettings {});
    return {};
}

} // namespace tolvaren::shell
