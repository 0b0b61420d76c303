// Self-update: the update check that tells the page about a newer release, and the installation
// that re-checks it, obtains and verifies its installer through the delta-update extension and
// starts it, reporting its progress as update events.
#pragma once

#include "shell/config.h"
#include "updater/details/extension.h"
#include "util/result.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::updater {

inline constexpr char kNotConfiguredText[] = "当前构建未配置在线更新，请安装正式发布版本";
inline constexpr char kCheckFailedText[] = "检查更新失败，请稍后重试";
inline constexpr char kInstallFailedText[] = "增量更新和完整包回退均未完成，请稍后重试";
inline constexpr char kWithdrawnText[] = "新版已撤回或当前已是最新版，请重新检查";
inline constexpr char kVersionChangedText[] = "服务端版本已变化，请重新检查后再更新";

inline constexpr std::size_t RELEASE_NOTES_MAX_CHARS = 4000;

using details::ExtensionConfig;
using details::InstallSource;

struct UpdateSummary {
    std::string currentVersion;
    std::string version;
    std::string notes; // at most RELEASE_NOTES_MAX_CHARS characters; "" without notes
    // publishedAt is always null and has no field.
};

// {"currentVersion":…,"version":…,"notes":…,"publishedAt":null}, or null for no update.
std::string summary_json(std::optional<UpdateSummary> const&);

// One message of the progress channel. Absent values are written as null.
struct UpdateEvent {
    enum class Variant { Phase, Progress, Finished } variant { Variant::Phase };
    std::string phase; // Phase: "checking", "downloading", ...
    std::optional<std::uint64_t> downloaded;
    std::optional<std::uint64_t> total; // Progress
    std::optional<InstallSource> source; // Finished
    std::optional<std::uint64_t> fullSize;
    std::optional<std::uint64_t> savedBytes;
};
std::string update_event_json(UpdateEvent const&);
std::string_view install_source_text(InstallSource);

// The first `max_chars` Unicode scalar values of a UTF-8 text.
std::string cut_notes(std::string_view notes, std::size_t max_chars = RELEASE_NOTES_MAX_CHARS);

// The finished event an install report gives (source, downloaded, fullSize, savedBytes).
UpdateEvent finished_event(details::InstallReport const&);

// What start-up gives the updater and its delta-update extension, for the whole process. The updater
// gets its public key (none with an empty built-in key); adding it again starts without an extension.
// The extension is added, with its settings, only for a configured key. Any thread.
void add_updater(std::optional<std::string> pubkey);
void add_delta_update_extension(shell::DeltaUpdateSettings settings);

// The updater as the commands build it: its key, and the extension's configuration when start-up
// added the extension.
struct Updater {
    std::string pubkey; // "" when start-up gave the updater none
    std::optional<ExtensionConfig> extension;
};

// The updater of what start-up added: the endpoint of the built-in context; for the extension, this
// platform, the client version and identifier, the extension's settings (its limits, and its stores
// or else the per-user cache), the seed folder and the launcher that ends the process.
Updater built_in_updater();
// For tests: the update endpoints the built-in updater asks instead of the built-in one; none gives
// the built-in one back. The program never calls it.
void replace_update_endpoints_for_testing(std::vector<std::string> endpoints);
// The extension's configuration for a key and the extension's settings.
ExtensionConfig extension_config(std::string pubkey, shell::DeltaUpdateSettings const& settings);

// Sends one event on the page's channel; any thread. A failure to send is ignored by every caller.
using EventSink = std::function<void(std::string json)>;

// The body of `check_update`: nullopt when there is no newer release. It waits on the network
// without holding a thread, on the caller's strand.
boost::asio::awaitable<Result<std::optional<UpdateSummary>>> check_update_async(Updater);
// The body of `install_update`: the re-check as above, then the installation on the blocking pool.
// With the production launcher a successful start never returns.
boost::asio::awaitable<Result<void>> install_update_async(Updater, std::string expected_version, EventSink send);
// The same, run to their end on the calling thread.
Result<std::optional<UpdateSummary>> check_update(Updater const&);
Result<void> install_update(Updater const&, std::string_view expected_version, EventSink const& send);
// The same for an extension configured by hand, its key included.
Result<std::optional<UpdateSummary>> check_update(ExtensionConfig const&);
Result<void> install_update(ExtensionConfig const&, std::string_view expected_version, EventSink const& send);

} // namespace tolvaren::updater
