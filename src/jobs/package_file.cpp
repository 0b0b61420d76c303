#include "jobs/package_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tolvaren::jobs {

namespace {

constexpr char kCreateText[] = "无法创建下载文件";
constexpr char kDiskFullText[] = "下载目录空间不足";
constexpr char kWriteText[] = "加密包写入失败";
constexpr char kSaveText[] = "加密包保存失败";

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
}

Result<PackageFile> PackageFile::create_new(std::filesystem::path path)
{
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return fail(kCreateText);
    return PackageFile(std::move(path), descriptor);
}

Result<void> PackageFile::append(std::span<char const> bytes)
{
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
}

Result<void> PackageFile::finish()
{
    // Delayed allocation can make the device refuse only now; that is still a full volume.
    if (::fsync(m_descriptor) != 0) {
        auto error = errno;
        ::close(std::exchange(m_descriptor, -1));
        return fail(error == ENOSPC || error == EDQUOT ? kDiskFullText : kWriteText);
    }
    if (::close(std::exchange(m_descriptor, -1)) != 0)
        return fail(kWriteText);
    return {};
}

Result<void> PackageFile::commit(std::filesystem::path const& final_path)
{
    if (::rename(m_path.c_str(), final_path.c_str()) != 0)
        return fail(kSaveText);
    m_settled = true;
    return {};
}

void PackageFile::remove()
{
    if (m_descriptor >= 0)
        ::close(std::exchange(m_descriptor, -1));
    ::unlink(m_path.c_str());
    m_settled = true;
}

} // namespace tolvaren::jobs
