/*
 * Turns the updater's checks and installs into results and into JSON events for the page. Start-up
 * calls store the key, the extension settings and the test endpoints in one process-wide state
 * guarded by a mutex, and built_in_updater copies that state into an Updater value that the
 * commands own. The check coroutine turns a found release into an UpdateSummary. The install
 * coroutine posts a Checking phase, checks the release again and compares its version, then runs
 * install_update_work on the blocking pool. Each notification is passed through event_of and
 * update_event_json to the sink, and the install ends with finished_event. The plain wrappers run
 * the coroutines to their end on the calling thread.
 */
#include "updater/updater.h"

#include "platform/installer.h"
#include "platform/update_folders.h"
#include "shell/runtime.h"
#include "updater/details/run_here.h"
#include "util/compiler.h"
#include "util/json.h"
#include "util/text.h"

#include <mutex>

namespace tolvaren::updater {

namespace json = util::json;
namespace net = boost::asio;
using namespace details;

namespace {

// Gives the wire name of a phase kind. Progress, Done and any other kind give an empty view, so a
// Phase event of such a kind carries an empty phase.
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

// Progress keeps its two counts. Done becomes a bare Finished event with no source or sizes, which
// finished_event fills in. Every other kind becomes a Phase event.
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

// The key is written even when the value is absent, so a missing number shows up as an explicit
// null and the key is never left out.
void optional_number(json::Writer& writer, std::string_view key, std::optional<std::uint64_t> value)
{
    writer.key(key);
    if (value)
        writer.unsigned_integer(*value);
    else
        writer.null();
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
    // Reached only by a value outside the four enumerators, such as one cast from an integer; it
    // gives an empty view.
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
        // The "source" key is written before the branch, so either a string or null fills it.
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

// Counts scalar values by their lead bytes and cuts before the first one past max_chars. For
// example, "aé" (bytes 61 C3 A9) with max_chars 1 keeps the "a", counts it, then stops at C3 and
// returns "a". A cut always falls on a lead byte, so no multi-byte sequence is split. A max_chars
// of 0 gives "" for any input that is not empty.
std::string cut_notes(std::string_view notes, std::size_t max_chars)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        // A scalar value starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(notes[i]) & 0xc0) != 0x80) {
            // The check comes before the increment, so the cut lands at the start of scalar number
            // max_chars + 1.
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
    // For a full download the bytes fetched are the installer itself; for the other sources the
    // report's full_size is the size that was avoided.
    event.fullSize = *report.source == InstallSource::Full ? report.downloaded : report.full_size;
    // Clamped at zero instead of letting the unsigned value wrap. A 100 MB installer reached
    // through a 12 MB patch saves 88 MB; a patch larger than the installer saves 0.
    event.savedBytes = *event.fullSize > report.downloaded ? *event.fullSize - report.downloaded : 0;
    return event;
}

namespace {

// What start-up added; guarded, since the commands read it from the blocking pool.
struct Added {
    std::mutex mutex;
    std::optional<std::string> pubkey;
    std::optional<shell::DeltaUpdateSettings> extension;
    std::vector<std::string> endpoints; // tests only; empty: the built-in endpoint
};

Added& added()
{
    // A function-local static, built once on first use in a thread-safe way, so every caller
    // shares this one state.
    static Added instance;
    return instance;
}

} // namespace

void add_updater(std::optional<std::string> pubkey)
{
    auto& state = added();
    std::lock_guard lock(state.mutex);
    state.pubkey = std::move(pubkey);
    // Dropping the extension means add_delta_update_extension must come after add_updater, or the
    // added settings are lost.
    state.extension.reset();
}

void add_delta_update_extension(shell::DeltaUpdateSettings settings)
{
    auto& state = added();
    std::lock_guard lock(state.mutex);
    state.extension = std::move(settings);
}

void replace_update_endpoints_for_testing(std::vector<std::string> endpoints)
{
    auto& state = added();
    std::lock_guard lock(state.mutex);
    state.endpoints = std::move(endpoints);
}

ExtensionConfig extension_config(std::string pubkey, shell::DeltaUpdateSettings const& settings)
{
    ExtensionConfig config;
    // The endpoints of the generated context; built_in_updater replaces them only when test
    // endpoints were set.
    config.endpoints = shell::generate_context().updater.endpoints;
    config.pubkey = std::move(pubkey);
    config.installed_version = std::string(shell::AppContext {}.version);
    config.identifier = std::string(shell::kIdentifier);
    config.plat = "linux-x86_64";
    // This build carries no installer-kind marker, so only the platform key itself is looked up.
    config.platform_keys = { "linux-x86_64" };
    config.transfer.connect_timeout = settings.connect_timeout;
    config.transfer.request_deadline = settings.request_deadline;
    config.transfer.size_limit = settings.download_size_limit;
    config.transfer.redirect_limit = settings.redirect_limit;
    config.installer_size_limit = settings.installer_size_limit;
    config.archive_size_limit = settings.archive_size_limit;
    // cache_dir and the two stores keep their defaults unless the platform or the settings provide
    // a value.
    if (auto cache = platform::update_cache_dir())
        config.cache_dir = *cache;
    if (settings.artifact_store_location)
        config.artifact_store = *settings.artifact_store_location;
    if (settings.transaction_store_location)
        config.transaction_store = *settings.transaction_store_location;
    config.seed_dir = platform::update_seed_dir();
    config.launch = platform::start_installer_and_exit;
    return config;
}

Updater built_in_updater()
{
    auto& state = added();
    // The lock is held over every read, so the key, the extension and the endpoints come from one
    // consistent snapshot.
    std::lock_guard lock(state.mutex);
    Updater updater;
    updater.pubkey = state.pubkey.value_or("");
    if (state.extension)
        updater.extension = extension_config(updater.pubkey, *state.extension);
    // Test endpoints matter only when an extension exists; without one they are ignored.
    if (updater.extension && !state.endpoints.empty())
        updater.extension->endpoints = state.endpoints;
    return updater;
}

TOLVAREN_BEGIN_ASIO_FRAME_FALSE_REPORT
net::awaitable<Result<std::optional<UpdateSummary>>> check_update_async(Updater updater)
{
    // The key is tested first, so an unconfigured build reports kNotConfiguredText even when an
    // extension is present.
    if (!shell::updater_key_configured(updater.pubkey))
        co_return fail(kNotConfiguredText);
    if (!updater.extension)
        co_return fail(kCheckFailedText);
    // A plain check has no listener, so its notifications are dropped.
    auto checked = co_await check_for_update_async(std::move(*updater.extension), [](UpdateNotification const&) {});
    if (!checked)
        co_return fail(kCheckFailedText);
    // Finding no newer release is a success carrying an empty optional, not a failure.
    if (!*checked)
        co_return std::optional<UpdateSummary> {};
    auto const& update = **checked;
    UpdateSummary summary;
    summary.currentVersion = update.current_version;
    summary.version = update.version;
    summary.notes = cut_notes(update.notes.value_or(""));
    co_return std::optional<UpdateSummary>(std::move(summary));
}
TOLVAREN_END_ASIO_FRAME_FALSE_REPORT

TOLVAREN_BEGIN_ASIO_FRAME_FALSE_REPORT
net::awaitable<Result<void>> install_update_async(Updater updater, std::string expected_version, EventSink send)
{
    if (!shell::updater_key_configured(updater.pubkey))
        co_return fail(kNotConfiguredText);
    // post holds its own copy of the sink; with an empty sink every event is dropped.
    auto post = [send](UpdateEvent const& event) {
        if (send)
            send(update_event_json(event));
    };
    NotificationCallback progress = [post](UpdateNotification const& notification) { post(event_of(notification)); };
    // Checking is posted before the extension test, so the page sees a phase even when the install
    // fails right after it.
    post(event_of({ NotificationKind::Checking }));
    if (!updater.extension)
        co_return fail(kInstallFailedText);
    auto const& config = *updater.extension;

    // The release is always read afresh: nothing of an earlier check is trusted here. The re-check
    // waits on the network here, on the command's strand; only the installation takes a pool thread.
    auto checked = co_await check_for_update_async(config, progress);
    if (!checked)
        co_return fail(kInstallFailedText);
    if (!*checked)
        co_return fail(kWithdrawnText);
    // A release that changed since the page's own check is refused, so the page never installs a
    // version it did not show.
    if ((*checked)->version != expected_version)
        co_return fail(kVersionChangedText);
    if (artifact_folder(config).empty() || work_folder(config).empty())
        co_return fail(kInstallFailedText);

    // The installation reads and writes installers of up to the installer size limit and patches
    // them: its work runs on the blocking pool, and this coroutine resumes on its own strand. Work
    // that ends by an exception has failed like any other.
    auto const& update = **checked;
    InstallFailure aborted { InstallError::Aborted, {} };
    auto report = co_await shell::on_blocking_pool(
        [&] { return install_update_work(update, config, progress); }, std::move(aborted));
    if (!report)
        co_return fail(kInstallFailedText);
    // Done goes through event_of as a bare Finished event, and then a second Finished event
    // follows with the source and sizes of the report.
    progress({ NotificationKind::Done });
    post(finished_event(*report));
    co_return Result<void> {};
}
TOLVAREN_END_ASIO_FRAME_FALSE_REPORT

Result<std::optional<UpdateSummary>> check_update(Updater const& updater)
{
    // The Updater is copied into the coroutine's parameter, and run_on_this_thread blocks until
    // the coroutine has finished.
    return run_on_this_thread(check_update_async(updater));
}

Result<void> install_update(Updater const& updater, std::string_view expected_version, EventSink const& send)
{
    return run_on_this_thread(install_update_async(updater, std::string(expected_version), send));
}

Result<std::optional<UpdateSummary>> check_update(ExtensionConfig const& config)
{
    // A hand-made configuration brings its own key, which becomes the Updater's key too.
    return check_update(Updater { config.pubkey, config });
}

Result<void> install_update(ExtensionConfig const& config, std::string_view expected_version, EventSink const& send)
{
    return install_update(Updater { config.pubkey, config }, expected_version, send);
}

} // namespace tolvaren::updater
