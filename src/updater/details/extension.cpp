#include "updater/details/extension.h"

#include "platform/random.h"
#include "updater/details/digest.h"
#include "updater/details/gzip_recipe.h"
#include "updater/details/identity.h"
#include "updater/details/minisign.h"
#include "updater/details/run_here.h"
#include "updater/details/semver.h"
#include "updater/details/zstd_patch.h"
#include "updater/updater.h"
#include "util/descriptor.h"
#include "util/encoding.h"
#include "util/result.h"

#include <array>
#include <atomic>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace tolvaren::updater::details {

namespace fs = std::filesystem;
namespace net = boost::asio;

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// The archive forms of the installed application that the archive path can rebuild from an installer
// it holds, each with the recipe that turns a patched archive back into the installer.
enum class ArchiveForm {
    Opaque, // "opaque-v1": the archive is the installer itself, recipe "none"
    TarGz, // "app-tar-gz-v1": the installer is the application's tar archive, gzip-compressed by the recipe
};

std::optional<ArchiveForm> archive_form(TarLayer const& layer)
{
    if (layer.representation == "opaque-v1" && layer.recompression == "none")
        return ArchiveForm::Opaque;
    if (layer.representation == "app-tar-gz-v1" && layer.recompression == kGzipRecipe)
        return ArchiveForm::TarGz;
    return std::nullopt;
}

// The work areas of installations are the folders under <store>/work, one each. An installation keeps
// the file ".held" in its folder locked (flock) for as long as it runs, and removes the folder when it
// ends. A folder that nobody holds was left by an installation that was cut off (the window closed,
// the process killed): the next installation removes it before it makes its own, so the cache does
// not grow across cut attempts. Clean-ups and the making of a folder with its lock take turns under
// the lock of <store>/work.lock, so no clean-up ever sees a folder before its lock is taken.
constexpr std::string_view kHeldName = ".held";

std::atomic<std::function<void()>*> g_install_work_hook { nullptr };

void before_install_work()
{
    if (auto* hook = g_install_work_hook.load(std::memory_order_acquire))
        (*hook)();
}

// Removes every entry of `root` that no running installation holds. A folder that cannot be read to
// its end keeps what was not reached, for the next installation to try again.
void remove_abandoned_work(fs::path const& root)
{
    std::error_code error;
    // The error-code increment: the operator++ of a range-for throws on a failed read, even for an
    // iterator made with an error code.
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        auto const& entry = *it;
        std::error_code ignored;
        if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
            util::Descriptor held(::open((entry.path() / kHeldName).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
            if (held.get() >= 0 && ::flock(held.get(), LOCK_EX | LOCK_NB) != 0)
                continue; // a running installation's
            // Removed while its lock is ours, so no one can take the folder up meanwhile.
            fs::remove_all(entry.path(), ignored);
        } else {
            fs::remove(entry.path(), ignored);
        }
    }
}

// The work area of one installation; removed with everything in it when the work ends. Only
// make_work_area makes one: a work area exists only once its folder exists and its lock is held.
class WorkArea {
public:
    WorkArea(WorkArea&& other) noexcept
        : m_path(std::move(other.m_path))
        , m_held(std::move(other.m_held))
        , m_owned(std::exchange(other.m_owned, false))
    {
    }
    WorkArea& operator=(WorkArea&&) = delete;
    ~WorkArea() { remove(); }

    void remove()
    {
        std::error_code error;
        if (m_owned)
            fs::remove_all(m_path, error);
        m_owned = false;
        m_held.reset(); // the lock goes only with the folder
    }
    fs::path operator/(std::string_view name) const { return m_path / name; }

private:
    friend Result<WorkArea> make_work_area(fs::path const& store);
    WorkArea(fs::path path, util::Descriptor held)
        : m_path(std::move(path))
        , m_held(std::move(held))
    {
    }

    fs::path m_path;
    util::Descriptor m_held;
    bool m_owned { true };
};

// Makes a fresh work area under <store>/work, taking its lock, after removing what cut-off
// installations left there. Fails when the folder, its lock or the turn lock cannot be had.
Result<WorkArea> make_work_area(fs::path const& store)
{
    before_install_work();
    std::error_code error;
    auto root = store / "work";
    fs::create_directories(root, error);
    if (error)
        return fail(kInstallFailedText);
    util::Descriptor turn(::open((store / "work.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (turn.get() < 0 || ::flock(turn.get(), LOCK_EX) != 0)
        return fail(kInstallFailedText);
    remove_abandoned_work(root);
    std::array<std::uint8_t, 8> random {};
    platform::fill_random(random.data(), random.size());
    auto path = root / util::hex_encode(std::span(random.data(), random.size()));
    if (!fs::create_directory(path, error) || error)
        return fail(kInstallFailedText);
    util::Descriptor held(::open((path / kHeldName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!held.valid() || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
        fs::remove_all(path, error);
        return fail(kInstallFailedText);
    }
    return WorkArea(std::move(path), std::move(held));
}

bool matches(FileDigest const& actual, std::string_view digest_text_value, std::uint64_t size)
{
    auto expected = parse_digest(digest_text_value);
    return expected && actual.size == size && actual.blake3 == *expected;
}

bool file_matches(fs::path const& path, std::string_view digest, std::uint64_t size)
{
    auto actual = blake3_file(path);
    return actual && matches(*actual, digest, size);
}

// The installers that can serve as a patch base: the one kept from the previous update, then the seed.
std::vector<fs::path> base_candidates(ExtensionConfig const& config)
{
    std::vector<fs::path> candidates { artifact_folder(config) / "installer" };
    if (config.seed_dir)
        candidates.push_back(*config.seed_dir / "installer.exe");
    return candidates;
}

std::optional<fs::path> find_base(ExtensionConfig const& config, std::string_view digest, std::uint64_t size)
{
    for (auto const& candidate : base_candidates(config)) {
        std::error_code error;
        if (fs::file_size(candidate, error) == size && !error && file_matches(candidate, digest, size))
            return candidate;
    }
    return std::nullopt;
}

bool same_target(DeltaPlatform const& a, DeltaPlatform const& b)
{
    auto da = parse_digest(a.target_installer_blake3), db = parse_digest(b.target_installer_blake3);
    return a.target_version == b.target_version && a.target_installer_size == b.target_installer_size && da && db
        && *da == *db;
}

// The delta entry of the selected artifact: every full-download key with the same url and signature,
// looked up in the layer. Nullopt without a usable layer or an entry; entries that disagree about the
// target refuse the update.
std::expected<std::optional<DeltaPlatform>, InstallError> select_delta_entry(AvailableUpdate const& update)
{
    auto layer = usable_delta_layer(update.manifest);
    if (!layer)
        return std::nullopt;
    std::vector<DeltaPlatform const*> found;
    for (auto const& [full_key, full] : update.manifest.platforms)
        if (full.url == update.download_url && full.signature == update.signature)
            if (auto const* delta = find_keyed(layer->platforms, full_key))
                found.push_back(delta);
    for (auto const* other : found)
        if (!same_target(*found.front(), *other))
            return std::unexpected(InstallError::DisagreeingDelta);
    if (found.empty())
        return std::nullopt;
    return *found.front();
}

// The delta entry when the delta paths may be used, else null: the signed identity must name this
// release exactly, and the target must be within the installer size limit.
DeltaPlatform const* allowed_delta(std::optional<DeltaPlatform> const& entry, IdentityParse const& identity,
    AvailableUpdate const& update, ExtensionConfig const& config)
{
    if (!entry || identity.status != IdentityStatus::Valid
        || entry->target_installer_size > config.installer_size_limit)
        return nullptr;
    IdentityExpectation expected { config.identifier, update.version, config.plat, entry->target_installer_blake3,
        entry->target_installer_size };
    return first_difference(identity.identity, expected) == IdentityField::None ? &*entry : nullptr;
}

// What every download path reads. Each leaves the installer it obtained at `target`.
struct Installation {
    AvailableUpdate const& update;
    ExtensionConfig const& config;
    NotificationCallback const& notify;
    ReleaseIdentity const& identity;
    DeltaPlatform const* delta; // null: the delta paths are skipped
    WorkArea const& work;
    fs::path target;
};

// What one download path obtained: Skipped when it does not apply to this release, Failed, or Taken
// with the installer at the installation's target.
struct Obtained {
    PathOutcome outcome { PathOutcome::Skipped };
    std::uint64_t downloaded { 0 };
    std::uint64_t full_size { 0 };
};

Obtained outcome_of(bool taken, std::uint64_t downloaded, std::uint64_t full_size)
{
    if (!taken)
        return { PathOutcome::Failed };
    return { PathOutcome::Taken, downloaded, full_size };
}

// Downloads one file under the transfer settings, its size limited to `limit`, reporting progress.
std::expected<std::uint64_t, TransferError> download_with_progress(
    Installation const& installation, std::string const& url, fs::path const& destination, std::uint64_t limit)
{
    auto const& notify = installation.notify;
    notify({ NotificationKind::Downloading });
    auto settings = installation.config.transfer;
    settings.size_limit = std::min(settings.size_limit, limit);
    return download_to_file(url, kOctetStream, destination, settings, [&](std::uint64_t done, auto total) {
        notify({ NotificationKind::Progress, done, total });
    });
}

// Downloads one file and checks it against its declared size and digest: its length, or nullopt.
std::optional<std::uint64_t> fetch_checked(Installation const& installation, std::string const& url,
    fs::path const& destination, std::string_view digest, std::uint64_t size)
{
    auto got = download_with_progress(installation, url, destination, size);
    if (!got || !file_matches(destination, digest, size))
        return std::nullopt;
    return *got;
}

// Whether the installer at the target is the delta entry's target installer.
bool target_matches(Installation const& installation)
{
    auto const& delta = *installation.delta;
    return file_matches(installation.target, delta.target_installer_blake3, delta.target_installer_size);
}

// The tar-delta path's plan: the patch to apply and the base archive it applies to.
struct TarPlan {
    TarLayer const* layer;
    TarPatch const* patch;
    ArchiveForm form;
    std::uint64_t archive_limit;
    fs::path base_archive;
};

// The base archive is rebuilt from the installer of the installed version that we hold, and must
// match the patch's base exactly; nullopt when the path does not apply.
std::optional<TarPlan> plan_tar_delta(Installation const& installation)
{
    auto const& config = installation.config;
    auto const* layer = installation.delta && installation.delta->tar_layer ? &*installation.delta->tar_layer : nullptr;
    auto form = layer && installation.identity.rep == layer->representation ? archive_form(*layer) : std::nullopt;
    if (!form)
        return std::nullopt;
    auto archive_limit = *form == ArchiveForm::Opaque ? config.installer_size_limit : config.archive_size_limit;
    auto const* patch = find_keyed(layer->patches, config.installed_version);
    if (!patch || patch->backend_id != "zstd" || patch->base_tar_size > archive_limit
        || layer->target_tar_size > archive_limit)
        return std::nullopt;
    auto base = find_base(config, patch->base_installer_blake3, patch->base_installer_size);
    if (!base)
        return std::nullopt;
    TarPlan plan { layer, patch, *form, archive_limit, *base };
    if (*form == ArchiveForm::TarGz) {
        plan.base_archive = installation.work / "base.tar";
        if (!gunzip_file(*base, plan.base_archive, { patch->base_tar_size, archive_limit }))
            return std::nullopt;
    }
    if (!file_matches(plan.base_archive, patch->base_tar_blake3, patch->base_tar_size))
        return std::nullopt;
    return plan;
}

// Patches the base archive into `archive` and turns that back into the installer by the layer's recipe.
bool rebuild_from_archive(Installation const& installation, TarPlan const& plan, fs::path const& archive)
{
    installation.notify({ NotificationKind::Reconstructing });
    if (!apply_zstd_patch(plan.base_archive, installation.work / "tar.patch", archive,
            { plan.layer->target_tar_size, plan.archive_limit })
        || !file_matches(archive, plan.layer->target_tar_blake3, plan.layer->target_tar_size))
        return false;
    if (plan.form == ArchiveForm::Opaque) {
        std::error_code error;
        fs::rename(archive, installation.target, error);
        if (error)
            return false;
    } else if (!gzip_file(archive, installation.target, installation.delta->target_installer_size)) {
        return false;
    }
    return target_matches(installation);
}

// 1. tar-delta: a patch of the application's archive form.
Obtained obtain_by_tar_delta(Installation const& installation)
{
    auto plan = plan_tar_delta(installation);
    if (!plan)
        return {};
    auto const& work = installation.work;
    auto archive = work / "archive";
    auto const& patch = *plan->patch;
    auto downloaded
        = fetch_checked(installation, patch.patch_url, work / "tar.patch", patch.patch_blake3, patch.patch_size);
    bool taken = downloaded && rebuild_from_archive(installation, *plan, archive);
    // The archives can be far larger than the installer; they are of no use to the later paths.
    std::error_code ignored;
    fs::remove(work / "base.tar", ignored);
    fs::remove(archive, ignored);
    return outcome_of(taken, downloaded.value_or(0), installation.delta->target_installer_size);
}

// The limits of decoding the installer of the delta entry.
ZstdDecodeLimits installer_limits(Installation const& installation)
{
    return { installation.delta->target_installer_size, installation.config.installer_size_limit };
}

// 2. direct-delta: a patch from the installed version against an installer we hold.
Obtained obtain_by_direct_delta(Installation const& installation)
{
    auto const& config = installation.config;
    auto const* patch
        = installation.delta ? find_keyed(installation.delta->patches, config.installed_version) : nullptr;
    if (!patch || patch->backend_id != "zstd" || !patch->base_installer_blake3 || !patch->base_installer_size)
        return {};
    auto base = find_base(config, *patch->base_installer_blake3, *patch->base_installer_size);
    if (!base)
        return {};
    auto patch_file = installation.work / "direct.patch";
    auto downloaded = fetch_checked(installation, patch->patch_url, patch_file, patch->patch_blake3, patch->patch_size);
    bool taken = false;
    if (downloaded) {
        installation.notify({ NotificationKind::Reconstructing });
        taken = apply_zstd_patch(*base, patch_file, installation.target, installer_limits(installation))
            && target_matches(installation);
    }
    return outcome_of(taken, downloaded.value_or(0), installation.delta->target_installer_size);
}

// 3. compressed-full: only when the copy is smaller than the installer.
Obtained obtain_compressed_full(Installation const& installation)
{
    auto const* delta = installation.delta;
    auto const* copy = delta && delta->compressed_full ? &*delta->compressed_full : nullptr;
    if (!copy || copy->backend_id != "zstd" || copy->size >= delta->target_installer_size)
        return {};
    auto compressed = installation.work / "installer.zst";
    auto downloaded = fetch_checked(installation, copy->url, compressed, copy->blake3, copy->size);
    bool taken = downloaded && decompress_zstd(compressed, installation.target, installer_limits(installation))
        && target_matches(installation);
    return outcome_of(taken, downloaded.value_or(0), delta->target_installer_size);
}

// 4. full: the installer itself; never skipped.
Obtained obtain_full(Installation const& installation)
{
    auto got = download_with_progress(
        installation, installation.update.download_url, installation.target, installation.config.installer_size_limit);
    return outcome_of(got.has_value(), got.value_or(0), got.value_or(0));
}

struct DownloadPath {
    InstallSource source;
    Obtained (*obtain)(Installation const&);
};

// The cheapest path first.
constexpr DownloadPath kDownloadPaths[] = {
    { InstallSource::TarDelta, obtain_by_tar_delta },
    { InstallSource::DirectDelta, obtain_by_direct_delta },
    { InstallSource::CompressedFull, obtain_compressed_full },
    { InstallSource::Full, obtain_full },
};

// Tries the paths in order until one obtains the installer, recording each attempt in the report.
// False when none did.
bool obtain_installer(Installation const& installation, InstallReport& report)
{
    for (auto const& path : kDownloadPaths) {
        auto obtained = path.obtain(installation);
        report.attempts.push_back({ path.source, obtained.outcome });
        if (obtained.outcome == PathOutcome::Taken) {
            report.source = path.source;
            report.downloaded = obtained.downloaded;
            report.full_size = obtained.full_size;
            return true;
        }
    }
    return false;
}

bool is_upgrade(std::string_view installed_version, std::string_view announced_version)
{
    auto installed = parse_semver(installed_version);
    auto announced = parse_semver(announced_version);
    return installed && announced && compare(*announced, *installed) == std::strong_ordering::greater;
}

// Whatever the path, the installer must carry the release signature, and the signed identity must
// name exactly these bytes.
std::expected<void, InstallError> verify_installer(Installation const& installation, MinisignPublicKey const& key,
    std::optional<MinisignSignature> const& signature, IdentityStatus identity_status)
{
    installation.notify({ NotificationKind::Verifying });
    if (!signature || !verify_file(key, *signature, installation.target))
        return std::unexpected(InstallError::SignatureRefused);
    if (identity_status != IdentityStatus::Valid)
        return {};
    auto actual = blake3_file(installation.target);
    if (!actual)
        return std::unexpected(InstallError::WorkArea);
    auto const& config = installation.config;
    auto actual_text = digest_text(actual->blake3);
    IdentityExpectation expected { config.identifier, installation.update.version, config.plat, actual_text,
        actual->size };
    if (first_difference(installation.identity, expected) != IdentityField::None)
        return std::unexpected(InstallError::IdentityMismatch);
    return {};
}

// Kept as the base for the next update, and started from there: the work area goes away. The
// installer's new place.
std::expected<fs::path, InstallError> keep_installer(ExtensionConfig const& config, fs::path const& installer)
{
    std::error_code error;
    auto kept = artifact_folder(config) / "installer";
    fs::create_directories(kept.parent_path(), error);
    fs::rename(installer, kept, error);
    if (error) {
        // The artifact store may lie on another file system than the work in progress.
        error.clear();
        fs::copy_file(installer, kept, fs::copy_options::overwrite_existing, error);
    }
    if (error)
        return std::unexpected(InstallError::WorkArea);
    return kept;
}

// Asks each endpoint in turn: the first 2xx answer, or the failure of the last endpoint asked.
net::awaitable<std::expected<MemoryResponse, CheckError>> fetch_manifest_async(ExtensionConfig const& config)
{
    CheckError last_error = CheckError::Transfer;
    auto settings = config.transfer;
    settings.size_limit = std::min(settings.size_limit, kManifestSizeLimit);
    for (auto const& endpoint : config.endpoints) {
        auto fetched = co_await fetch_to_memory_async(endpoint, "application/json", settings);
        if (fetched)
            co_return std::move(*fetched);
        last_error = fetched.error() == TransferError::NotHttps ? CheckError::NotHttps
            : fetched.error() == TransferError::Status          ? CheckError::Status
                                                                : CheckError::Transfer;
    }
    co_return std::unexpected(last_error);
}

// The release a manifest announces for this platform, when it is newer than the installed version.
CheckOutcome newer_release(std::string_view manifest_text, SemVer const& installed, ExtensionConfig const& config,
    NotificationCallback const& notify)
{
    auto manifest = parse_update_manifest(manifest_text);
    if (!manifest)
        return std::unexpected(CheckError::Unreadable);
    auto selected = select_platform_entry(*manifest, config.platform_keys);
    if (!selected)
        return std::unexpected(CheckError::NoPlatform);
    auto announced = parse_semver(manifest->version);
    if (!announced)
        return std::unexpected(CheckError::BadVersion);
    if (compare(*announced, installed) != std::strong_ordering::greater) {
        notify({ NotificationKind::Done });
        return std::optional<AvailableUpdate> {};
    }
    AvailableUpdate update;
    update.current_version = config.installed_version;
    update.version = manifest->version;
    update.notes = manifest->notes;
    update.platform_key = selected->first;
    update.download_url = selected->second.url;
    update.signature = selected->second.signature;
    update.manifest = std::move(*manifest);
    return std::optional<AvailableUpdate>(std::move(update));
}

} // namespace

net::awaitable<CheckOutcome> check_for_update_async(ExtensionConfig config, NotificationCallback notify)
{
    if (!decode_public_key(config.pubkey))
        co_return std::unexpected(CheckError::BadKey);
    auto installed = parse_semver(config.installed_version);
    if (!installed || config.endpoints.empty())
        co_return std::unexpected(CheckError::BadVersion);
    auto fetched = co_await fetch_manifest_async(config);
    auto response = CO_TRY(std::move(fetched));
    if (response.status == 204) {
        notify({ NotificationKind::Done });
        co_return std::optional<AvailableUpdate> {};
    }
    co_return newer_release(response.body, *installed, config, notify);
}

std::expected<InstallReport, InstallFailure> install_update_work(
    AvailableUpdate const& update, ExtensionConfig const& config, NotificationCallback const& notify)
{
    InstallReport report;
    auto failure = [&](InstallError error) { return std::unexpected(InstallFailure { error, report.attempts }); };
    notify({ NotificationKind::Checking });

    auto key = decode_public_key(config.pubkey);
    if (!key)
        return failure(InstallError::BadKey);
    if (!is_upgrade(config.installed_version, update.version))
        return failure(InstallError::Downgrade);
    auto signature = decode_signature(update.signature);
    auto identity = signature ? parse_release_identity(signature->trusted_comment) : IdentityParse {};
    auto entry = select_delta_entry(update);
    if (!entry)
        return failure(entry.error());

    auto work = make_work_area(work_folder(config));
    if (!work)
        return failure(InstallError::WorkArea);
    Installation installation { update, config, notify, identity.identity,
        allowed_delta(*entry, identity, update, config), *work, *work / "installer" };
    if (!obtain_installer(installation, report))
        return failure(InstallError::AllPathsFailed);
    if (auto verified = verify_installer(installation, *key, signature, identity.status); !verified)
        return failure(verified.error());
    auto kept = keep_installer(config, installation.target);
    if (!kept)
        return failure(kept.error());
    report.installer = *kept;
    work->remove(); // the production launcher ends the process, so nothing would clean up after it
    notify({ NotificationKind::Installing });
    if (!config.launch || !config.launch(*kept))
        return failure(InstallError::StartFailed);
    return report;
}

ScopedInstallWorkHook::ScopedInstallWorkHook(std::function<void()> hook)
    : m_hook(std::move(hook))
{
    g_install_work_hook.store(&m_hook, std::memory_order_release);
}

ScopedInstallWorkHook::~ScopedInstallWorkHook()
{
    g_install_work_hook.store(nullptr, std::memory_order_release);
}

fs::path artifact_folder(ExtensionConfig const& config)
{
    return config.artifact_store.value_or(config.cache_dir);
}

fs::path work_folder(ExtensionConfig const& config)
{
    return config.transaction_store.value_or(config.cache_dir);
}

} // namespace tolvaren::updater::details
