// The updater and its delta-update extension: the update check against the manifest, and the
// installation that obtains the announced installer by the cheapest path that works (tar-delta,
// direct-delta, compressed-full, full), verifies it by size, BLAKE3 and release signature, keeps it
// as the base for the next update and starts it.
#pragma once

#include "updater/details/manifest.h"
#include "updater/details/transfer.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvaren::updater::details {

enum class NotificationKind { Checking, Downloading, Progress, Reconstructing, Verifying, Installing, Done };

struct UpdateNotification {
    NotificationKind kind { NotificationKind::Checking };
    std::uint64_t downloaded { 0 }; // Progress only
    std::optional<std::uint64_t> total; // Progress only
};

// May be called from any thread.
using NotificationCallback = std::function<void(UpdateNotification const&)>;

// Starts the verified installer. True when it started; the production launcher
// (platform::start_installer_and_exit) then ends the process with exit code 0 and never returns.
using Launcher = std::function<bool(std::filesystem::path const& installer)>;

struct ExtensionConfig {
    std::vector<std::string> endpoints;
    std::string pubkey; // base64 of a minisign public-key file
    std::string installed_version; // the client version
    std::string identifier; // the application identifier signed into release identities
    std::string plat; // "{os}-{arch}" of this client
    std::vector<std::string> platform_keys; // manifest keys, most specific first
    TransferSettings transfer;
    std::uint64_t installer_size_limit { shell::DeltaUpdateSettings {}.installer_size_limit };
    // The archive form the archive path builds or accepts.
    std::uint64_t archive_size_limit { shell::DeltaUpdateSettings {}.archive_size_limit };
    std::filesystem::path cache_dir; // the default home of verified installers and the work area
    std::optional<std::filesystem::path> artifact_store; // verified installers; none: cache_dir
    std::optional<std::filesystem::path> transaction_store; // work in progress; none: cache_dir
    std::optional<std::filesystem::path> seed_dir; // a folder "delta-seed" with a seeded base installer
    Launcher launch;
};

struct AvailableUpdate {
    std::string current_version;
    std::string version;
    std::optional<std::string> notes;
    std::string platform_key;
    std::string download_url;
    std::string signature;
    UpdateManifest manifest;
};

// The manifest is a small document read whole into memory: a response longer than this is refused
// rather than held, whatever the transfer limit of the installers.
inline constexpr std::uint64_t kManifestSizeLimit = 4 * 1024 * 1024;

enum class CheckError { BadKey, NotHttps, Transfer, Status, Unreadable, NoPlatform, BadVersion };

// Nullopt: no newer release (the callback then got Done). The coroutine waits for the manifest
// without holding a thread, on the caller's strand; the plain form runs it on the calling thread.
using CheckOutcome = std::expected<std::optional<AvailableUpdate>, CheckError>;
boost::asio::awaitable<CheckOutcome> check_for_update_async(ExtensionConfig, NotificationCallback);
CheckOutcome check_for_update(ExtensionConfig const&, NotificationCallback const&);

enum class InstallSource { Full, CompressedFull, DirectDelta, TarDelta };

enum class PathOutcome { Skipped, Failed, Taken };
struct PathAttempt {
    InstallSource path;
    PathOutcome outcome;
};

struct InstallReport {
    std::optional<InstallSource> source;
    std::uint64_t downloaded { 0 };
    std::uint64_t full_size { 0 };
    std::vector<PathAttempt> attempts; // the record of the paths tried, in order
    std::filesystem::path installer; // the verified installer that was started
};

enum class InstallError {
    BadKey,
    Downgrade,
    DisagreeingDelta, // several delta entries for the artifact name different targets
    AllPathsFailed,
    SignatureRefused,
    IdentityMismatch,
    WorkArea,
    StartFailed,
    Aborted, // the work ended by an exception
};

struct InstallFailure {
    InstallError error;
    std::vector<PathAttempt> attempts;
};

// Runs on a thread that may block (it reads, patches and hashes whole installers). The report names
// the path that obtained the installer; a failure carries the attempts made before it.
std::expected<InstallReport, InstallFailure> install_update_work(
    AvailableUpdate const&, ExtensionConfig const&, NotificationCallback const&);

// For tests: while the guard lives, `hook` is called on the installation's thread as its work reaches
// its first file step (the work area); it may hold that thread, as a file system that stops answering
// does, or throw. No installation may be in flight across either swap.
class ScopedInstallWorkHook {
public:
    explicit ScopedInstallWorkHook(std::function<void()> hook);
    ~ScopedInstallWorkHook();
    ScopedInstallWorkHook(ScopedInstallWorkHook const&) = delete;
    ScopedInstallWorkHook& operator=(ScopedInstallWorkHook const&) = delete;

private:
    std::function<void()> m_hook;
};

// Where verified installers are kept, and where work in progress goes; empty when neither a store
// location nor the cache folder is known.
std::filesystem::path artifact_folder(ExtensionConfig const&);
std::filesystem::path work_folder(ExtensionConfig const&);

} // namespace tolvaren::updater::details
