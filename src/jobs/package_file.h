// The temporary file a package streams into, and its last steps: flush to the device, rename to the
// final name, or removal on any failure. Blocking calls: run them on the blocking pool.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <span>

namespace tolvaren::jobs {

class PackageFile {
public:
    // Creates the file, failing when it exists already: "无法创建下载文件".
    static Result<PackageFile> create_new(std::filesystem::path path);

    PackageFile(PackageFile&&) noexcept;
    PackageFile& operator=(PackageFile&&) = delete;
    // A file that was neither committed nor removed is removed here: no half-written package stays.
    ~PackageFile();

    // Appends every byte or fails: "下载目录空间不足" when the volume is full or nothing could be
    // written, "加密包写入失败" otherwise.
    Result<void> append(std::span<char const> bytes);
    // Flushes to the storage device and closes: "加密包写入失败".
    Result<void> finish();
    // Renames over any file of the final name: "加密包保存失败". After success the file is kept.
    Result<void> commit(std::filesystem::path const& final_path);
    // Removes the temporary file; its own failure is ignored.
    void remove();

    std::filesystem::path const& path() const { return m_path; }

private:
    PackageFile(std::filesystem::path path, int descriptor);
    std::filesystem::path m_path;
    int m_descriptor { -1 };
    bool m_settled { false }; // committed or removed
};

} // namespace tolvaren::jobs
