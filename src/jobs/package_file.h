// The temporary file a package streams into, and its last steps: flush to the device, rename to the
// final name, or removal on any failure. Blocking calls: run them on the blocking pool. Every step
// fails as a value with its own text, also when something beneath it throws.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <functional>
#include <span>

namespace tolvaren::jobs {

// Creates the package folder with every missing parent: "无法创建下载目录".
Result<void> create_package_folder(std::filesystem::path const& folder);

class PackageFile {
public:
    // Creates the file, failing when it exists already: "无法创建下载文件". The file stays marked as
    // held (an exclusive advisory lock on it) until it is committed or removed, so that no other
    // download's clean-up takes it for a stale one. The name handed back leads to the locked file:
    // a clean-up of another instance that took the brand-new file before its lock is noticed, and the
    // file made again.
    static Result<PackageFile> create_new(std::filesystem::path path);

    PackageFile(PackageFile&&) noexcept;
    PackageFile& operator=(PackageFile&&) = delete;
    // A file that was neither committed nor removed is removed here: no half-written package stays.
    ~PackageFile();

    // Appends every byte or fails: "下载目录空间不足" when the volume is full or nothing could be
    // written, "加密包写入失败" otherwise.
    Result<void> append(std::span<char const> bytes);
    // Flushes to the storage device: "下载目录空间不足" when the device refuses for lack of space,
    // "加密包写入失败" otherwise. Nothing may be appended after it.
    Result<void> finish();
    // Renames over any file of the final name, then closes: "加密包保存失败". After success the file
    // is kept.
    Result<void> commit(std::filesystem::path const& final_path);
    // Closes and removes the temporary file; its own failure is ignored.
    void remove() noexcept;

    std::filesystem::path const& path() const { return m_path; }

private:
    PackageFile(std::filesystem::path path, int descriptor);
    std::filesystem::path m_path;
    int m_descriptor { -1 };
    bool m_settled { false }; // committed or removed
};

// Removes from `folder` the temporary files that no download holds any more: what a download cut by a
// crash or a kill left behind, which nothing else would ever remove. Only regular files whose names
// have the form of our temporary names (".{name}.tolv.{lower-case UUID v4}.part") are considered, and
// of those only the ones that no running download, of this process or another, holds. Every failure
// is ignored: whatever stays is tried again by the next download. Blocking.
void remove_stale_temporary_files(std::filesystem::path const& folder) noexcept;

// The file operations of this layer, in the order a download meets them.
enum class FileOperation { CreateFolder, CleanUp, CreateFile, LockFile, Write, Flush, Rename, Remove };

// For tests: while the guard lives, `hook` is called at the start of every file operation of this
// layer, on the thread that is about to do it; it may hold that thread, as a file system that stops
// answering does, or throw, which the operation takes as its own failure. No operation may be in
// flight across either swap.
class ScopedFileOperationHook {
public:
    explicit ScopedFileOperationHook(std::function<void(FileOperation)> hook);
    ~ScopedFileOperationHook();
    ScopedFileOperationHook(ScopedFileOperationHook const&) = delete;
    ScopedFileOperationHook& operator=(ScopedFileOperationHook const&) = delete;

private:
    std::function<void(FileOperation)> m_hook;
};

} // namespace tolvaren::jobs
