#include "jobs/package_file.h"

#include "jobs/package_name.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvaren::jobs {

namespace {

constexpr char kCreateText[] = "无法创建下载文件";
constexpr char kDiskFullText[] = "下载目录空间不足";
constexpr char kWriteText[] = "加密包写入失败";
constexpr char kSaveText[] = "加密包保存失败";
constexpr std::string_view kTemporarySuffix = ".part";
constexpr std::size_t kUuidLength = 36;

constexpr char kFolderText[] = "无法创建下载目录";
// A brand-new file loses its name only to a clean-up that ran between its creation and its lock; to
// lose it this many times in a row the folder would have to be cleaned without pause.
constexpr int kCreateAttempts = 8;

std::atomic<std::function<void(FileOperation)>*> g_hook { nullptr };

void before(FileOperation operation)
{
    if (auto* hook = g_hook.load(std::memory_order_acquire))
        (*hook)(operation);
}

// A step that throws (the allocator, or a file-system layer below us) has failed like any other
// failure of that step: the caller gets the step's text, never the exception.
template<typename Step> auto failing_with(char const* text, Step&& step) -> decltype(step())
{
    try {
        return step();
    } catch (...) {
        return fail(text);
    }
}

// False when the file system has no advisory locks. Waits only while a clean-up holds the lock for
// its test-and-remove of this very file.
bool lock_exclusively(int descriptor)
{
    while (::flock(descriptor, LOCK_EX) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

// Whether `path` still leads to the open file.
bool still_named(int descriptor, std::filesystem::path const& path)
{
    struct stat opened { };
    struct stat named { };
    return ::fstat(descriptor, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev
        && opened.st_ino == named.st_ino;
}

bool is_lower_uuid_v4(std::string_view text)
{
    if (text.size() != kUuidLength)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// The names temporary_name gives to a name that package_file_name made.
bool is_temporary_name(std::string_view name)
{
    constexpr auto kShortest = 1 + PACKAGE_EXTENSION.size() + 1 + kUuidLength + kTemporarySuffix.size();
    if (name.size() < kShortest || !name.starts_with('.') || !name.ends_with(kTemporarySuffix))
        return false;
    name.remove_prefix(1);
    name.remove_suffix(kTemporarySuffix.size());
    auto dot_and_uuid = name.substr(name.size() - kUuidLength - 1);
    if (dot_and_uuid.front() != '.' || !is_lower_uuid_v4(dot_and_uuid.substr(1)))
        return false;
    name.remove_suffix(dot_and_uuid.size());
    return ends_with_extension_ignoring_ascii_case(name);
}

void remove_if_unheld(std::filesystem::path const& path)
{
    int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return;
    struct stat opened { };
    // The lock is granted only when no open description anywhere holds one: a running download keeps
    // its own until its file is renamed or removed. The name is tested again under the lock, so that
    // it still leads to the file that was tested.
    bool stale = ::fstat(descriptor, &opened) == 0 && S_ISREG(opened.st_mode)
        && ::flock(descriptor, LOCK_EX | LOCK_NB) == 0 && still_named(descriptor, path);
    if (stale)
        ::unlink(path.c_str());
    ::close(descriptor);
}

} // namespace

PackageFile::PackageFile(std::filesystem::path path, int descriptor)
    : m_path(std::move(path))
    , m_descriptor(descriptor)
{
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : m_path(std::move(other.m_path))
    , m_descriptor(std::exchange(other.m_descriptor, -1))
    , m_settled(std::exchange(other.m_settled, true))
{
}

PackageFile::~PackageFile()
{
    if (!m_settled)
        remove();
    else if (m_descriptor >= 0)
        ::close(m_descriptor);
}

Result<void> create_package_folder(std::filesystem::path const& folder)
{
    return failing_with(kFolderText, [&]() -> Result<void> {
        before(FileOperation::CreateFolder);
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error)
            return fail(kFolderText);
        return {};
    });
}

Result<PackageFile> PackageFile::create_new(std::filesystem::path path)
{
    // The name is visible before the lock is taken, so a clean-up (of this process or of another
    // instance on the same folder) may find the new file unheld and remove it in between. Once the
    // lock is held no clean-up takes the file; so the name is tested after the lock, and a file that
    // lost it is made again under the same name, which is free once more.
    return failing_with(kCreateText, [&]() -> Result<PackageFile> {
        for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
            before(FileOperation::CreateFile);
            int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (descriptor < 0)
                return fail(kCreateText);
            // From here the new file is removed again should anything below fail or throw.
            PackageFile file(path, descriptor);
            before(FileOperation::LockFile);
            // A file system without advisory locks refuses the clean-up's lock just the same, so
            // there the clean-up removes nothing: the download goes on unlocked.
            if (!lock_exclusively(descriptor) || still_named(descriptor, path))
                return file;
            file.m_settled = true; // the name is no longer this file's: only the descriptor is closed
        }
        return fail(kCreateText);
    });
}

Result<void> PackageFile::append(std::span<char const> bytes)
{
    return failing_with(kWriteText, [&]() -> Result<void> {
        before(FileOperation::Write);
        while (!bytes.empty()) {
            auto written = ::write(m_descriptor, bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return fail(errno == ENOSPC || errno == EDQUOT ? kDiskFullText : kWriteText);
            }
            if (written == 0)
                return fail(kDiskFullText);
            bytes = bytes.subspan(static_cast<std::size_t>(written));
        }
        return {};
    });
}

Result<void> PackageFile::finish()
{
    return failing_with(kWriteText, [&]() -> Result<void> {
        before(FileOperation::Flush);
        // Delayed allocation can make the device refuse only now; that is still a full volume. The
        // descriptor stays open, and with it the lock, until the file is renamed or removed.
        if (::fsync(m_descriptor) != 0) {
            auto error = errno;
            return fail(error == ENOSPC || error == EDQUOT ? kDiskFullText : kWriteText);
        }
        return {};
    });
}

Result<void> PackageFile::commit(std::filesystem::path const& final_path)
{
    return failing_with(kSaveText, [&]() -> Result<void> {
        before(FileOperation::Rename);
        if (::rename(m_path.c_str(), final_path.c_str()) != 0)
            return fail(kSaveText);
        m_settled = true;
        // The bytes are on the device since finish(); a late close error cannot take them back.
        if (m_descriptor >= 0)
            ::close(std::exchange(m_descriptor, -1));
        return {};
    });
}

void PackageFile::remove() noexcept
{
    // A removal that fails, by an error or by a throw, is ignored: the descriptor is closed anyway.
    try {
        before(FileOperation::Remove);
        ::unlink(m_path.c_str());
    } catch (...) {
    }
    if (m_descriptor >= 0)
        ::close(std::exchange(m_descriptor, -1));
    m_settled = true;
}

void remove_stale_temporary_files(std::filesystem::path const& folder) noexcept
{
    try {
        before(FileOperation::CleanUp);
        std::error_code error;
        std::filesystem::directory_iterator entries(folder, error);
        for (std::filesystem::directory_iterator end; !error && entries != end; entries.increment(error))
            if (is_temporary_name(entries->path().filename().native()))
                remove_if_unheld(entries->path());
    } catch (...) {
        // Ignored as every other failure of the clean-up: the next download tries again.
    }
}

ScopedFileOperationHook::ScopedFileOperationHook(std::function<void(FileOperation)> hook)
    : m_hook(std::move(hook))
{
    g_hook.store(&m_hook, std::memory_order_release);
}

ScopedFileOperationHook::~ScopedFileOperationHook()
{
    g_hook.store(nullptr, std::memory_order_release);
}

} // namespace tolvaren::jobs
