/*
 * Serialises every use of libnotify's process-wide state behind one mutex. Each call checks
 * notify_is_initted first, so a second start changes nothing, a stop without a start does nothing,
 * and showing before a start fails.
 */
#include "platform/notifications.h"

#include <libnotify/notify.h>
#include <mutex>
#include <string>

namespace tolvaren::platform {

namespace {

// libnotify keeps one global connection to the daemon; its set-up, release and calls are serialised
// here.
std::mutex& notify_mutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

Result<void> start_notification_service(std::string_view app_name)
{
    std::lock_guard lock(notify_mutex());
    if (notify_is_initted())
        return {};
    std::string name(app_name);
    if (!notify_init(name.c_str()))
        return fail("");
    return {};
}

void stop_notification_service()
{
    std::lock_guard lock(notify_mutex());
    if (notify_is_initted())
        notify_uninit();
}

Result<void> show_notification(std::string_view title, std::string_view body)
{
    std::lock_guard lock(notify_mutex());
    if (!notify_is_initted())
        return fail("");
    std::string title_text(title);
    std::string body_text(body);
    // The third argument, the icon, is left null, so only the title and body are given.
    NotifyNotification* notification = notify_notification_new(title_text.c_str(), body_text.c_str(), nullptr);
    if (!notification)
        return fail("");
    GError* error = nullptr;
    bool shown = notify_notification_show(notification, &error);
    // The GError is freed and the notification released on both paths; only the boolean decides
    // the result.
    if (error)
        g_error_free(error);
    g_object_unref(notification);
    if (!shown)
        return fail("");
    return {};
}

} // namespace tolvaren::platform
