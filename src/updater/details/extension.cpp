#include "updater/details/extension.h"

#include "platform/random.h"
#include "updater/details/digest.h"
#include "updater/details/gzip_recipe.h"
#include "updater/details/identity.h"
#include "updater/details/minisign.h"
#include "updater/details/run_here.h"
#include "updater/details/semver.h"
#include "updater/details/zstd_patch.h"
#include "util/descriptor.h"
#include "util/encoding.h"

#include <array>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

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

// Removes every entry of `root` that no running installation holds.
void remove_abandoned_work(fs::path const& root)
{
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(root, error)) {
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

// The work area of one installation; removed with everything in it when the work ends.
class WorkArea {
public:
    explicit WorkArea(fs::path const& store)
    {
        std::error_code error;
        auto root = store / "work";
        fs::create_directories(root, error);
        if (error)
            return;
        util::Descriptor turn(::open((store / "work.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (turn.get() < 0 || ::flock(turn.get(), LOCK_EX) != 0)
            return;
        remove_abandoned_work(root);
        std::array<std::uint8_t, 8> random {};
        platform::fill_random(random.data(), random.size());
        m_path = root / util::hex_encode(std::span(random.data(), random.size()));
        if (!fs::create_directory(m_path, error) || error)
            return;
        m_held = util::Descriptor(
            ::open((m_path / kHeldName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!m_held.valid() || ::flock(m_held.get(), LOCK_EX | LOCK_NB) != 0) {
            fs::remove_all(m_path, error);
            return;
        }
        m_ok = true;
    }
    ~WorkArea() { remove(); }
    void remove()
    {
        std::error_code error;
        if (m_ok)
            fs::remove_all(m_path, error);
        m_ok = false;
        m_held.reset(); // the lock goes only with the folder
    }
    WorkArea(WorkArea const&) = delete;
    WorkArea& operator=(WorkArea const&) = delete;
    bool ok() const { return m_ok; }
    fs::path operator/(std::string_view name) const { return m_path / name; }

private:
    fs::path m_path;
    util::Descriptor m_held;
    bool m_ok { false };
};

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

struct Downloader {
    ExtensionConfig const& config;
    NotificationCallback const& notify;

    // Downloads one file and checks it against its declared size and digest.
    bool fetch_checked(std::string const& url, fs::path const& destination, std::string_view digest, std::uint64_t size,
        std::uint64_t& downloaded)
    {
        notify({ NotificationKind::Downloading });
        auto settings = config.transfer;
        settings.size_limit = std::min(settings.size_limit, size);
        auto got = download_to_file(url, kOctetStream, destination, settings, [&](std::uint64_t done, auto total) {
            notify({ NotificationKind::Progress, done, total });
        });
        if (!got)
            return false;
        downloaded = *got;
        return file_matches(destination, digest, size);
    }
};

bool same_target(DeltaPlatform const& a, DeltaPlatform const& b)
{
    auto da = parse_digest(a.target_installer_blake3), db = parse_digest(b.target_installer_blake3);
    return a.target_version == b.target_version && a.target_installer_size == b.target_installer_size && da && db
        && *da == *db;
}

} // namespace

net::awaitable<CheckOutcome> check_for_update_async(ExtensionConfig config, NotificationCallback notify)
{
    if (!decode_public_key(config.pubkey))
        co_return std::unexpected(CheckError::BadKey);
    auto installed = parse_semver(config.installed_version);
    if (!installed || config.endpoints.empty())
        co_return std::unexpected(CheckError::BadVersion);
    std::optional<MemoryResponse> response;
    CheckError last_error = CheckError::Transfer;
    auto settings = config.transfer;
    settings.size_limit = std::min(settings.size_limit, kManifestSizeLimit);
    for (auto const& endpoint : config.endpoints) {
        auto fetched = co_await fetch_to_memory_async(endpoint, "application/json", settings);
        if (fetched) {
            response = std::move(*fetched);
            break;
        }
        last_error = fetched.error() == TransferError::NotHttps ? CheckError::NotHttps
            : fetched.error() == TransferError::Status          ? CheckError::Status
                                                                : CheckError::Transfer;
    }
    if (!response)
        co_return std::unexpected(last_error);
    if (response->status == 204) {
        notify({ NotificationKind::Done });
        co_return std::optional<AvailableUpdate> {};
    }
    auto manifest = parse_update_manifest(response->body);
    if (!manifest)
        co_return std::unexpected(CheckError::Unreadable);
    auto selected = select_platform_entry(*manifest, config.platform_keys);
    if (!selected)
        co_return std::unexpected(CheckError::NoPlatform);
    auto announced = parse_semver(manifest->version);
    if (!announced)
        co_return std::unexpected(CheckError::BadVersion);
    if (compare(*announced, *installed) != std::strong_ordering::greater) {
        notify({ NotificationKind::Done });
        co_return std::optional<AvailableUpdate> {};
    }
    AvailableUpdate update;
    update.current_version = config.installed_version;
    update.version = manifest->version;
    update.notes = manifest->notes;
    update.platform_key = selected->first;
    update.download_url = selected->second.url;
    update.signature = selected->second.signature;
    update.manifest = std::move(*manifest);
    co_return std::optional<AvailableUpdate>(std::move(update));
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
    auto installed = parse_semver(config.installed_version);
    auto announced = parse_semver(update.version);
    if (!installed || !announced || compare(*announced, *installed) != std::strong_ordering::greater)
        return failure(InstallError::Downgrade);

    auto signature = decode_signature(update.signature);
    auto identity = signature ? parse_release_identity(signature->trusted_comment) : IdentityParse {};

    // The delta entry of the selected artifact: every full-download key with the same url and
    // signature, looked up in the layer. Entries that disagree about the target refuse the update.
    DeltaPlatform const* entry = nullptr;
    auto layer = usable_delta_layer(update.manifest);
    if (layer) {
        std::vector<DeltaPlatform const*> found;
        for (auto const& [full_key, full] : update.manifest.platforms)
            if (full.url == update.download_url && full.signature == update.signature)
                if (auto const* delta = find_keyed(layer->platforms, full_key))
                    found.push_back(delta);
        for (auto const* other : found)
            if (!same_target(*found.front(), *other))
                return failure(InstallError::DisagreeingDelta);
        if (!found.empty())
            entry = found.front();
    }
    // The signed identity must name this release exactly, or the delta paths are not used.
    bool delta_allowed = entry && identity.status == IdentityStatus::Valid
        && entry->target_installer_size <= config.installer_size_limit
        && first_difference(identity.identity,
               { config.identifier, update.version, config.plat, entry->target_installer_blake3,
                   entry->target_installer_size })
            == IdentityField::None;

    WorkArea work(work_folder(config));
    if (!work.ok())
        return failure(InstallError::WorkArea);
    Downloader downloader { config, notify };
    auto target = work / "installer";
    ZstdDecodeLimits limits { entry ? entry->target_installer_size : 0, config.installer_size_limit };
    auto record = [&](InstallSource path, PathOutcome outcome) { report.attempts.push_back({ path, outcome }); };
    bool obtained = false;

    // 1. tar-delta: a patch of the application's archive form. The base archive is rebuilt from the
    // installer of the installed version that we hold, and must match the patch's base exactly.
    if (!obtained) {
        auto const* layer = delta_allowed && entry->tar_layer ? &*entry->tar_layer : nullptr;
        auto form = layer && identity.identity.rep == layer->representation ? archive_form(*layer) : std::nullopt;
        auto archive_limit = form == ArchiveForm::Opaque ? config.installer_size_limit : config.archive_size_limit;
        TarPatch const* patch = form ? find_keyed(layer->patches, config.installed_version) : nullptr;
        std::optional<fs::path> base_archive;
        if (patch && patch->backend_id == "zstd" && patch->base_tar_size <= archive_limit
            && layer->target_tar_size <= archive_limit) {
            auto base = find_base(config, patch->base_installer_blake3, patch->base_installer_size);
            if (base && *form == ArchiveForm::Opaque
                && file_matches(*base, patch->base_tar_blake3, patch->base_tar_size))
                base_archive = *base;
            if (base && *form == ArchiveForm::TarGz
                && gunzip_file(*base, work / "base.tar", { patch->base_tar_size, archive_limit })
                && file_matches(work / "base.tar", patch->base_tar_blake3, patch->base_tar_size))
                base_archive = work / "base.tar";
        }
        if (!base_archive) {
            record(InstallSource::TarDelta, PathOutcome::Skipped);
        } else {
            std::uint64_t downloaded = 0;
            auto archive = work / "archive";
            bool ok = downloader.fetch_checked(
                patch->patch_url, work / "tar.patch", patch->patch_blake3, patch->patch_size, downloaded);
            if (ok) {
                notify({ NotificationKind::Reconstructing });
                ok = apply_zstd_patch(
                         *base_archive, work / "tar.patch", archive, { layer->target_tar_size, archive_limit })
                    && file_matches(archive, layer->target_tar_blake3, layer->target_tar_size);
                std::error_code error;
                if (ok && *form == ArchiveForm::Opaque)
                    ok = (fs::rename(archive, target, error), !error);
                if (ok && *form == ArchiveForm::TarGz)
                    ok = gzip_file(archive, target, entry->target_installer_size);
                ok = ok && file_matches(target, entry->target_installer_blake3, entry->target_installer_size);
            }
            record(InstallSource::TarDelta, ok ? PathOutcome::Taken : PathOutcome::Failed);
            // The archives can be far larger than the installer; they are of no use to the later paths.
            std::error_code ignored;
            fs::remove(work / "base.tar", ignored);
            fs::remove(archive, ignored);
            if (ok) {
                obtained = true;
                report.source = InstallSource::TarDelta;
                report.downloaded = downloaded;
                report.full_size = entry->target_installer_size;
            }
        }
    }

    // 2. direct-delta: a patch from the installed version against an installer we hold.
    if (!obtained) {
        Patch const* patch = delta_allowed ? find_keyed(entry->patches, config.installed_version) : nullptr;
        std::optional<fs::path> base;
        if (patch && patch->backend_id == "zstd" && patch->base_installer_blake3 && patch->base_installer_size)
            base = find_base(config, *patch->base_installer_blake3, *patch->base_installer_size);
        if (!base) {
            record(InstallSource::DirectDelta, PathOutcome::Skipped);
        } else {
            std::uint64_t downloaded = 0;
            bool ok = downloader.fetch_checked(
                patch->patch_url, work / "direct.patch", patch->patch_blake3, patch->patch_size, downloaded);
            if (ok) {
                notify({ NotificationKind::Reconstructing });
                ok = apply_zstd_patch(*base, work / "direct.patch", target, limits)
                    && file_matches(target, entry->target_installer_blake3, entry->target_installer_size);
            }
            record(InstallSource::DirectDelta, ok ? PathOutcome::Taken : PathOutcome::Failed);
            if (ok) {
                obtained = true;
                report.source = InstallSource::DirectDelta;
                report.downloaded = downloaded;
                report.full_size = entry->target_installer_size;
            }
        }
    }

    // 3. compressed-full: only when the copy is smaller than the installer.
    if (!obtained) {
        auto const* copy = delta_allowed && entry->compressed_full ? &*entry->compressed_full : nullptr;
        if (!copy || copy->backend_id != "zstd" || copy->size >= entry->target_installer_size) {
            record(InstallSource::CompressedFull, PathOutcome::Skipped);
        } else {
            std::uint64_t downloaded = 0;
            bool ok = downloader.fetch_checked(copy->url, work / "installer.zst", copy->blake3, copy->size, downloaded)
                && decompress_zstd(work / "installer.zst", target, limits)
                && file_matches(target, entry->target_installer_blake3, entry->target_installer_size);
            record(InstallSource::CompressedFull, ok ? PathOutcome::Taken : PathOutcome::Failed);
            if (ok) {
                obtained = true;
                report.source = InstallSource::CompressedFull;
                report.downloaded = downloaded;
                report.full_size = entry->target_installer_size;
            }
        }
    }

    // 4. full: the installer itself.
    if (!obtained) {
        notify({ NotificationKind::Downloading });
        auto settings = config.transfer;
        settings.size_limit = std::min(settings.size_limit, config.installer_size_limit);
        auto got = download_to_file(
            update.download_url, kOctetStream, target, settings, [&](std::uint64_t done, auto total) {
                notify({ NotificationKind::Progress, done, total });
            });
        record(InstallSource::Full, got ? PathOutcome::Taken : PathOutcome::Failed);
        if (!got)
            return failure(InstallError::AllPathsFailed);
        report.source = InstallSource::Full;
        report.downloaded = *got;
        report.full_size = *got;
    }

    // Whatever the path, the installer must carry the release signature, and the signed identity
    // must name exactly these bytes.
    notify({ NotificationKind::Verifying });
    if (!signature || !verify_file(*key, *signature, target))
        return failure(InstallError::SignatureRefused);
    if (identity.status == IdentityStatus::Valid) {
        auto actual = blake3_file(target);
        if (!actual)
            return failure(InstallError::WorkArea);
        auto actual_text = digest_text(actual->blake3);
        if (first_difference(
                identity.identity, { config.identifier, update.version, config.plat, actual_text, actual->size })
            != IdentityField::None)
            return failure(InstallError::IdentityMismatch);
    }

    // Kept as the base for the next update, then started from there: the work area goes away.
    std::error_code error;
    auto kept = artifact_folder(config) / "installer";
    fs::create_directories(kept.parent_path(), error);
    fs::rename(target, kept, error);
    if (error) {
        // The artifact store may lie on another file system than the work in progress.
        error.clear();
        fs::copy_file(target, kept, fs::copy_options::overwrite_existing, error);
    }
    if (error)
        return failure(InstallError::WorkArea);
    report.installer = kept;
    work.remove(); // the production launcher ends the process, so nothing would clean up after it
    notify({ NotificationKind::Installing });
    if (!config.launch || !config.launch(kept))
        return failure(InstallError::StartFailed);
    return report;
}

std::optional<pid_t> start_detached(fs::path const& program_path)
{
    if (::chmod(program_path.c_str(), 0700) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return std::nullopt;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::nullopt;
    }
    // Detached: a session of its own, no terminal, nothing inherited on the standard streams.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    bool prepared = true;
    for (int stream : { 0, 1, 2 })
        prepared = prepared
            && posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0)
                == 0;
    // Nothing else of ours either: Asio's sockets are not close-on-exec, and an installer that kept
    // the realtime connection or a pooled HTTPS connection open would hold them after we are gone.
    prepared = prepared && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    std::string program = program_path.string();
    char* argv[] = { program.data(), nullptr };
    pid_t child = 0;
    int started = prepared ? posix_spawn(&child, program.c_str(), &actions, &attributes, argv, environ) : -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (started != 0)
        return std::nullopt;
    return child;
}

bool start_installer_and_exit(fs::path const& installer)
{
    if (!start_detached(installer))
        return false;
    std::_Exit(0);
}

fs::path artifact_folder(ExtensionConfig const& config)
{
    return config.artifact_store.value_or(config.cache_dir);
}

fs::path work_folder(ExtensionConfig const& config)
{
    return config.transaction_store.value_or(config.cache_dir);
}

std::optional<fs::path> default_cache_dir()
{
    if (auto const* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return fs::path(cache) / "com.tolvaren.client" / "delta-updates";
    if (auto const* home = std::getenv("HOME"); home && *home == '/')
        return fs::path(home) / ".cache" / "com.tolvaren.client" / "delta-updates";
    return std::nullopt;
}

std::optional<fs::path> default_seed_dir()
{
    std::error_code error;
    auto self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return self.parent_path() / "delta-seed";
}

} // namespace tolvaren::updater::details
