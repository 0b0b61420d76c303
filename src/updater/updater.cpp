#include "updater/updater.h"

#include "tolvaren/build_settings.h"
#include "util/json.h"
#include "util/text.h"

namespace tolvaren::updater {

namespace json = util::json;
using namespace details;

namespace {

std::string_view phase_text(NotificationKind kind)
{
    switch (kind) {
    case NotificationKind::Checking:
        return "checking";
    case NotificationKind::Downloading:
        return "downloading";
    case NotificationKind::Reconstructing:
        return "reconstructing";
    case NotificationKind::Verifying:
        return "verifying";
    case NotificationKind::Installing:
        return "installing";
    default:
        return {};
    }
}

UpdateEvent event_of(UpdateNotification const& notification)
{
    UpdateEvent event;
    switch (notification.kind) {
    case NotificationKind::Progress:
        event.variant = UpdateEvent::Variant::Progress;
        event.downloaded = notification.downloaded;
        event.total = notification.total;
        break;
    case NotificationKind::Done:
        event.variant = UpdateEvent::Variant::Finished;
        break;
    default:
        event.phase = std::string(phase_text(notification.kind));
        break;
    }
    return event;
}

void optional_number(json::Writer& writer, std::string_view key, std::optional<std::uint64_t> value)
{
    writer.key(key);
    if (value)
        writer.unsigned_integer(*value);
    else
        writer.null();
}

bool configured(ExtensionConfig const& config)
{
    return !util::trim_white_space(config.pubkey).empty();
}

} // namespace

std::string summary_json(std::optional<UpdateSummary> const& summary)
{
    if (!summary)
        return "null";
    json::Writer writer;
    writer.begin_object()
        .key("currentVersion")
        .string(summary->currentVersion)
        .key("version")
        .string(summary->version)
        .key("notes")
        .string(summary->notes)
        .key("publishedAt")
        .null()
        .end_object();
    return writer.take();
}

std::string_view install_source_text(InstallSource source)
{
    switch (source) {
    case InstallSource::Full:
        return "full";
    case InstallSource::CompressedFull:
        return "compressed-full";
    case InstallSource::DirectDelta:
        return "direct-delta";
    case InstallSource::TarDelta:
        return "tar-delta";
    }
    return {};
}

std::string update_event_json(UpdateEvent const& event)
{
    json::Writer writer;
    writer.begin_object();
    switch (event.variant) {
    case UpdateEvent::Variant::Phase:
        writer.key("event").string("phase").key("phase").string(event.phase);
        break;
    case UpdateEvent::Variant::Progress:
        writer.key("event").string("progress");
        optional_number(writer, "downloaded", event.downloaded);
        optional_number(writer, "total", event.total);
        break;
    case UpdateEvent::Variant::Finished:
        writer.key("event").string("finished").key("source");
        if (event.source)
            writer.string(install_source_text(*event.source));
        else
            writer.null();
        optional_number(writer, "downloaded", event.downloaded);
        optional_number(writer, "fullSize", event.fullSize);
        optional_number(writer, "savedBytes", event.savedBytes);
        break;
    }
    writer.end_object();
    return writer.take();
}

std::string cut_notes(std::string_view notes, std::size_t max_chars)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        // A scalar value starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(notes[i]) & 0xc0) != 0x80) {
            if (chars == max_chars)
                return std::string(notes.substr(0, i));
            ++chars;
        }
    }
    return std::string(notes);
}

UpdateEvent finished_event(InstallReport const& report)
{
    UpdateEvent event;
    event.variant = UpdateEvent::Variant::Finished;
    if (!report.source)
        return event;
    event.source = report.source;
    event.downloaded = report.downloaded;
    event.fullSize = *report.source == InstallSource::Full ? report.downloaded : report.full_size;
    event.savedBytes = *event.fullSize > report.downloaded ? *event.fullSize - report.downloaded : 0;
    return event;
}

ExtensionConfig built_in_config()
{
    ExtensionConfig config;
    config.endpoints = { "https://" + std::string(build::UPDATE_HOST) + "/downloads/tolvaren-client/latest.json" };
    config.pubkey = std::string(build::UPDATER_PUBKEY);
    config.installed_version = "0.1.4";
    config.identifier = "com.tolvaren.client";
    config.plat = "linux-x86_64";
    // This build carries no installer-kind marker, so only the platform key itself is looked up.
    config.platform_keys = { "linux-x86_64" };
    if (auto cache = default_cache_dir())
        config.cache_dir = *cache;
    config.seed_dir = default_seed_dir();
    config.launch = start_installer_and_exit;
    return config;
}

Result<std::optional<UpdateSummary>> check_update(ExtensionConfig const& config)
{
    if (!configured(config))
        return fail(kNotConfiguredText);
    auto checked = check_for_update(config, [](UpdateNotification const&) {});
    if (!checked)
        return fail(kCheckFailedText);
    if (!*checked)
        return std::optional<UpdateSummary> {};
    auto const& update = **checked;
    return std::optional<UpdateSummary>(
        UpdateSummary { update.current_version, update.version, cut_notes(update.notes.value_or("")) });
}

Result<void> install_update(ExtensionConfig const& config, std::string_view expected_version, EventSink const& send)
{
    if (!configured(config))
        return fail(kNotConfiguredText);
    auto post = [&send](UpdateEvent const& event) {
        if (send)
            send(update_event_json(event));
    };
    NotificationCallback progress = [post](UpdateNotification const& notification) { post(event_of(notification)); };
    post(event_of({ NotificationKind::Checking }));

    // The release is always read afresh: nothing of an earlier check is trusted here.
    auto checked = check_for_update(config, progress);
    if (!checked)
        return fail(kInstallFailedText);
    if (!*checked)
        return fail(kWithdrawnText);
    if ((*checked)->version != expected_version)
        return fail(kVersionChangedText);
    if (config.cache_dir.empty())
        return fail(kInstallFailedText);

    auto report = install_update_work(**checked, config, progress);
    if (!report)
        return fail(kInstallFailedText);
    progress({ NotificationKind::Done });
    post(finished_event(*report));
    return {};
}

} // namespace tolvaren::updater
