/*
 * Tests the life of a PackageFile and the folder clean-up in remove_stale_temporary_files. A
 * PackageFile is created only where no entry exists yet, then appended to, finished and committed
 * by renaming it onto its target, in that order; one that is dropped before commit must leave no
 * file behind. Failures surface as fixed user-facing message texts. fork, pipes and flock let
 * other processes hold or clean files at chosen moments, and a ScopedFileOperationHook runs test
 * code at the point where a creation reaches its lock step.
 */
#include "jobs/package_file.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace jobs = tolvaren::jobs;
using tolvaren::testing::read_file;
using tolvaren::testing::TempDir;

TEST(PackageFile, WritesFlushesAndRenamesOverAnExistingFile)
{
    TempDir folder;
    // The second create_new on the same path must fail while the first file still exists, so two
    // downloads never share a temporary file.
    auto file = jobs::PackageFile::create_new(folder / ".a.part");
    ASSERT_TRUE(file);
    EXPECT_FALSE(jobs::PackageFile::create_new(folder / ".a.part")) << "create-new refuses an existing file";
    ASSERT_TRUE(file->append(std::span<char const>("abc", 3)));
    ASSERT_TRUE(file->append(std::span<char const>("def", 3)));
    // finish comes after the last append and before commit, the order every test here keeps.
    ASSERT_TRUE(file->finish());
    // An existing target with other content shows that commit replaces it rather than refusing.
    std::ofstream(folder / "a.tolv") << "old";
    ASSERT_TRUE(file->commit(folder / "a.tolv"));
    EXPECT_EQ(read_file(folder / "a.tolv"), "abcdef");
    // The data reached the target by rename: nothing is left under the temporary name.
    EXPECT_FALSE(std::filesystem::exists(folder / ".a.part"));
}

TEST(PackageFile, AnUnsettledFileIsRemoved)
{
    TempDir folder;
    {
        // The scope ends with neither finish nor commit, so the object's destruction alone has to
        // remove .b.part.
        auto file = jobs::PackageFile::create_new(folder / ".b.part");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->append(std::span<char const>("x", 1)));
    }
    EXPECT_FALSE(std::filesystem::exists(folder / ".b.part"));
    auto failed_rename = jobs::PackageFile::create_new(folder / ".c.part");
    ASSERT_TRUE(failed_rename);
    ASSERT_TRUE(failed_rename->finish());
    // Writing and finishing succeeded, but the target's folder does not exist, so the rename fails
    // and the save message is reported.
    auto outcome = failed_rename->commit(folder / "missing-folder" / "c.tolv");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, "加密包保存失败");
    // A creation inside a missing folder fails at once, with a message of its own that differs
    // from the commit failure.
    EXPECT_EQ(jobs::PackageFile::create_new(folder / "missing" / "d.part").error().text, "无法创建下载文件");
}

// A full volume: a 64 KiB tmpfs in a mount namespace of a child process, so nothing outside sees it.
TEST(PackageFile, AFullVolumeGivesItsMessageAndLeavesNoFile)
{
    TempDir folder;
    // The mount and the writes happen only in the child, so the small volume never appears outside
    // it; the parent only reads the exit status.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Making / recursively private first stops the new tmpfs mount from spreading to the
        // parent's namespace; exit code 77 means the namespace or a mount was refused, which the
        // parent turns into a skip.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || mount("tmpfs", folder.path().c_str(), "tmpfs", 0, "size=64k") != 0)
            _exit(77);
        int status = 0;
        {
            auto file = jobs::PackageFile::create_new(folder / ".p.part");
            if (!file)
                _exit(1);
            // 64 chunks of 16384 bytes make 1 MiB, sixteen times the 64 KiB volume, so some append
            // or the finish must fail; the loop stops at the first failure.
            std::string chunk(16384, 'z');
            tolvaren::Result<void> outcome;
            for (int i = 0; i < 64 && outcome; ++i)
                outcome = file->append(chunk);
            if (outcome)
                outcome = file->finish();
            // Status 2 covers both a run that never failed and a failure with any other message
            // than the full-volume one.
            if (outcome || outcome.error().text != "下载目录空间不足")
                status = 2;
        }
        // Checked after the scope has closed, so the file object is already destroyed; a temporary
        // file still present gives status 3.
        if (std::filesystem::exists(folder / ".p.part"))
            status = 3;
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace for a tmpfs here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not created, 2: wrong outcome, 3: file left behind";
}

// What a download's clean-up takes from the package folder: our own temporary files that no download
// holds any more, and nothing else. Each row is one entry of the folder.
TEST(PackageFile, TheCleanUpRemovesOnlyOurStaleTemporaryFiles)
{
    // HeldHere is a file kept open through a PackageFile in this process; HeldElsewhere is created
    // and flock-locked by a child process that stays alive through the clean-up.
    enum class Kind { File, Folder, Link, HeldHere, HeldElsewhere };
    struct Row {
        std::string name;
        Kind kind;
        bool removed;
    };
    std::string const uuid = "0f8e2a64-7c1d-4b3e-9a5f-1e2d3c4b5a69";
    Row const rows[] = {
        { ".a.tolv." + uuid + ".part", Kind::File, true },
        { ".结果_2024.tolv." + uuid + ".part", Kind::File, true },
        { ".CAPS.TOLV." + uuid + ".part", Kind::File, true }, // a name that ends in the capital extension
        { "..tolv." + uuid + ".part", Kind::File, true }, // the name ".tolv" itself
        { ".held.tolv." + uuid + ".part", Kind::HeldHere, false }, // a download of this process
        { ".other.tolv." + uuid + ".part", Kind::HeldElsewhere, false }, // a download of another process
        { ".folder.tolv." + uuid + ".part", Kind::Folder, false },
        { ".link.tolv." + uuid + ".part", Kind::Link, false },
        { "b.tolv." + uuid + ".part", Kind::File, false }, // not hidden
        { ".c.tolv.0F8E2A64-7C1D-4B3E-9A5F-1E2D3C4B5A69.part", Kind::File, false }, // not our UUID form
        { ".d.tolv.0f8e2a64-7c1d-1b3e-9a5f-1e2d3c4b5a69.part", Kind::File, false }, // version 1
        { ".e.tolv.0f8e2a64-7c1d-4b3e-7a5f-1e2d3c4b5a69.part", Kind::File, false }, // another variant
        { ".f.tolv.0f8e2a64-7c1d-4b3e-9a5f-1e2d3c4b5a6.part", Kind::File, false }, // one digit short
        { ".g.txt." + uuid + ".part", Kind::File, false }, // not a package's name
        { ".h.tolv-" + uuid + ".part", Kind::File, false },
        { ".i.tolv." + uuid + ".part.bak", Kind::File, false },
        { ".j.tolv." + uuid + ".PART", Kind::File, false },
        { ".part", Kind::File, false },
        { "result.tolv", Kind::File, false },
        { "notes.txt", Kind::File, false },
    };
    TempDir folder;
    TempDir outside;
    std::ofstream(outside / "target") << "not ours";
    // Keeping the PackageFile objects alive through the clean-up is what makes their files count
    // as held.
    std::vector<jobs::PackageFile> held;
    std::vector<pid_t> holders;
    // One pipe serves every holder child: each blocks reading release[0] until the parent closes
    // release[1], which gives them all end of file at once.
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    for (auto const& row : rows) {
        auto path = folder / row.name;
        switch (row.kind) {
        case Kind::File:
            std::ofstream(path) << "left";
            break;
        case Kind::Folder:
            std::filesystem::create_directory(path);
            break;
        case Kind::Link:
            std::filesystem::create_symlink(outside / "target", path);
            break;
        case Kind::HeldHere: {
            auto file = jobs::PackageFile::create_new(path);
            ASSERT_TRUE(file);
            held.push_back(std::move(*file));
            break;
        }
        case Kind::HeldElsewhere: {
            int ready[2];
            ASSERT_EQ(pipe(ready), 0);
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Only system calls here: the child of a threaded process.
                ::close(release[1]);
                int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                // 'y' is sent only when both the exclusive create and the exclusive lock
                // succeeded, so the parent goes on only once the file is really held.
                char byte = descriptor >= 0 && ::flock(descriptor, LOCK_EX) == 0 ? 'y' : 'n';
                (void)!::write(ready[1], &byte, 1);
                (void)!::read(release[0], &byte, 1);
                _exit(0);
            }
            char byte = 0;
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
            ASSERT_EQ(byte, 'y');
            ::close(ready[0]);
            ::close(ready[1]);
            holders.push_back(child);
            break;
        }
        }
    }

    // The clean-up runs while every holder, here and in the children, still holds its file.
    jobs::remove_stale_temporary_files(folder.path());

    ::close(release[1]); // the holders end
    for (auto child : holders)
        waitpid(child, nullptr, 0);
    ::close(release[0]);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ignored;
        // symlink_status does not follow links, so the link row is judged by the link entry
        // itself, not by its target.
        EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(folder / row.name, ignored)), row.removed);
    }
    // The link's target lies in another folder and keeps its content: the clean-up neither removed
    // nor wrote anything through the link.
    EXPECT_EQ(read_file(outside / "target"), "not ours");
    ASSERT_EQ(held.size(), 1u);
    ASSERT_TRUE(held[0].finish());
    // The held file was left alone by the clean-up and can still be finished and committed
    // normally.
    EXPECT_TRUE(held[0].commit(folder / "held.tolv")) << "the held download still saves";
}

// Another instance's clean-up of the folder may run between the creation of a brand-new temporary
// file and its lock; it finds the file unheld and removes it. The download must still end up holding
// a file under its name, which no later clean-up takes and which it saves.
TEST(PackageFile, ACleanUpBetweenCreationAndLockTakesNothingFromTheDownload)
{
    TempDir folder;
    auto const path = folder / ".race.tolv.0f8e2a64-7c1d-4b3e-9a5f-1e2d3c4b5a69.part";
    int go[2];
    int done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    // The other instance: a process of its own, forked before the hook exists, that cleans the folder
    // once when told to.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte = 0;
        // The child blocks until the hook writes go; if go is closed without a write, read returns
        // 0 and the child exits without cleaning.
        if (::read(go[0], &byte, 1) == 1) {
            jobs::remove_stale_temporary_files(folder.path());
            (void)!::write(done[1], "d", 1);
        }
        _exit(0);
    }
    bool cleaned = false;
    bool removed_in_between = false;
    std::optional<jobs::PackageFile> file;
    {
        // The hook is called for every file operation; it acts only on the first LockFile, and
        // std::exchange sets cleaned so later locks pass straight through.
        jobs::ScopedFileOperationHook hook([&](jobs::FileOperation operation) {
            if (operation != jobs::FileOperation::LockFile || std::exchange(cleaned, true))
                return;
            char byte = 0;
            (void)!::write(go[1], "g", 1);
            (void)!::read(done[0], &byte, 1);
            std::error_code ignored;
            // At this point the clean-up is expected to have removed the newly created, not yet
            // locked file.
            removed_in_between = !std::filesystem::exists(path, ignored);
        });
        auto created = jobs::PackageFile::create_new(path);
        ASSERT_TRUE(created) << created.error().text;
        // The file is moved into an optional declared outside the scope, so the hook is
        // uninstalled at the brace while the download lives on.
        file.emplace(std::move(*created));
    }
    ::close(go[1]);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(cleaned) << "the clean-up ran between a creation and its lock";
    EXPECT_TRUE(removed_in_between) << "the other instance's clean-up took the unheld new file";
    // create_new must have recovered from the removal, because a file exists under the name again.
    EXPECT_TRUE(std::filesystem::exists(path)) << "the name leads to the download's file";

    jobs::remove_stale_temporary_files(folder.path());
    EXPECT_TRUE(std::filesystem::exists(path)) << "a later clean-up finds it held";
    ASSERT_TRUE(file->append(std::span<char const>("kept", 4)));
    ASSERT_TRUE(file->finish());
    ASSERT_TRUE(file->commit(folder / "race.tolv"));
    EXPECT_EQ(read_file(folder / "race.tolv"), "kept");
    // Exactly one entry is left, the committed package, so no temporary file from the recovery
    // remains behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
    for (int descriptor : { go[0], done[0], done[1] })
        ::close(descriptor);
}
