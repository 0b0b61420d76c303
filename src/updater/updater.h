// Self-update: the update check that tells the page about a newer release, and the installation
// that re-checks it, obtains and verifies its installer through the delta-update extension and
// starts it, reporting its progress as update events.
#pragma once

#include "updater/details/extension.h"
#include "util/result.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// The built-in configuration: the endpoint and key of this build, this platform, the client version
// and identifier, the per-user cache, the seed folder and the launcher that ends the process.
ExtensionConfig built_in_config();

// Sends one event on the page's channel; any thread. A failure to send is ignored by every caller.
using EventSink = std::function<void(std::string json)>;

// The body of `check_update`: nullopt when there is no newer release.
Result<std::optional<UpdateSummary>> check_update(ExtensionConfig const&);
// The body of `install_update`. With the production launcher a successful start never returns.
Result<void> install_update(ExtensionConfig const&, std::string_view expected_version, EventSink const& send);

} // namespace tolvaren::updater
