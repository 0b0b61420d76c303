#include "jobs/jobs.h"
#include "jobs/package_file.h"
#include "jobs/package_name.h"
#include "shell/commands.h"
#include "shell/runtime.h"
#include "store/job_store.h"
#include "support/jobs_fixture.h"
#include "support/temp_dir.h"
#include "util/encoding.h"

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
namespace jobs = tolvaren::jobs;
namespace json = tolvaren::util::json;
namespace shell = tolvaren::shell;
using tolvaren::testing::AnswerSlot;
using tolvaren::testing::read_file;
using tolvaren::testing::run_awaitable;

namespace {

class Download : public tolvaren::testing::SignedInApp {
protected:
    // A finished job with a package of `size` random bytes, known locally; gives its id.
    std::string finished_job(int size = 300000, std::string extra = "")
    {
        auto id = add_service_job(R"({"packageSize":)" + std::to_string(size) + extra + "}");
        EXPECT_TRUE(run_awaitable(jobs::refresh_job(app->state, id)));
        return id;
    }
};

std::string unquote(std::string const& json_text)
{
    return json::parse(json_text)->text;
}

} // namespace

TEST_F(Download, SavesTheVerifiedBytesAndRecordsThePath)
{
    auto spec = service->control("POST", "/control/jobs",
        R"({"ownerKey":"demo-account-key","packageSize":1048576,"fileName":"结果 2024/12.tolv"})");
    auto id = spec.find("jobId")->text;
    auto bytes = tolvaren::util::base64_decode(spec.find("packageBase64")->text);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(run_awaitable(jobs::refresh_job(app->state, id)));

    auto saved = run_awaitable(jobs::download_package(app->state, id));
    ASSERT_TRUE(saved) << saved.error().text;
    auto path = unquote(*saved);
    EXPECT_EQ(path, (package_folder() / "结果_2024_12.tolv").string());
    EXPECT_EQ(read_file(path), std::string(bytes->begin(), bytes->end()));
    EXPECT_EQ(package_folder_entries(), std::vector<std::string> { "结果_2024_12.tolv" });
    auto job = tolvaren::store::load_job(*app->state->store, kOwnerScope, id);
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->downloaded_path, path);
    auto last = app->events->events().back().payload;
    EXPECT_NE(last.find(R"("downloadedPath":)"), std::string::npos) << "the job is pushed again";

    // A second download of the same job takes the first collision name.
    auto again = run_awaitable(jobs::download_package(app->state, id));
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(unquote(*again), (package_folder() / "结果_2024_12-1.tolv").string());
}

TEST_F(Download, EveryRefusalLeavesNothingBehind)
{
    struct Row {
        std::string settings;
        std::string expected;
    };
    Row const rows[] = {
        { R"({"packageWrongDigest":true})", "加密包完整性校验失败，文件未保存" },
        { R"({"packageWrongSize":true})", "加密包完整性校验失败，文件未保存" },
        { R"({"packageCutAt":200000})", "加密包下载中断" },
        { R"({"packageDownloadUrl":"https://localhost/api/packages/x"})", "服务请求路径无效" },
        { R"({"packageTokenHeader":"X Token"})", "下载授权无效" },
        { R"({"packageTokenHeader":""})", "下载授权无效" },
    };
    auto id = finished_job();
    for (auto const& row : rows) {
        SCOPED_TRACE(row.settings);
        service->reset();
        settings(row.settings);
        auto outcome = run_awaitable(jobs::download_package(app->state, id));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text, row.expected);
        EXPECT_TRUE(package_folder_entries().empty()) << "no .part and no final file";
        auto job = tolvaren::store::load_job(*app->state->store, kOwnerScope, id);
        EXPECT_FALSE((*job)->downloaded_path) << "the store is unchanged";
    }
}

TEST_F(Download, ServiceRefusalsAndBadJobIds)
{
    auto without_package = add_service_job("{}");
    EXPECT_EQ(
        run_awaitable(jobs::download_package(app->state, without_package)).error().text, "加密包尚未就绪或已过期");
    EXPECT_EQ(run_awaitable(jobs::download_package(app->state, "a?b")).error().text, "服务请求路径无效");
    sign_out();
    EXPECT_EQ(run_awaitable(jobs::download_package(app->state, without_package)).error().text, "请先登录");
    std::error_code ignored;
    EXPECT_FALSE(std::filesystem::exists(package_folder(), ignored)) << "refused before the folder step";
}

TEST_F(Download, TokenFormsAndDigestCase)
{
    auto id = finished_job(5000);
    for (auto settings_json :
        { R"({"packageTokenArrayForm":true})", R"({"packageNullSize":true,"packageDigestUpper":true})" }) {
        SCOPED_TRACE(settings_json);
        service->reset();
        settings(settings_json);
        auto saved = run_awaitable(jobs::download_package(app->state, id));
        ASSERT_TRUE(saved) << saved.error().text;
    }
}

TEST_F(Download, HostileNamesStayInsideThePackageFolder)
{
    std::string const names[] = { "../../escape", "/etc/passwd", "a\\b\\..\\c", std::string("nul\0byte", 8),
        "ctl\x01\x1f", std::string(200, 'n'), "中文名字报告", "..", "" };
    auto id = finished_job(1000);
    for (auto const& name : names) {
        SCOPED_TRACE(name);
        service->reset();
        settings(json::write(json::Value::object({ { "packageFileName", json::Value::from_string(name) } })));
        auto saved = run_awaitable(jobs::download_package(app->state, id));
        ASSERT_TRUE(saved) << saved.error().text;
        auto path = std::filesystem::path(unquote(*saved));
        EXPECT_EQ(path.parent_path(), package_folder());
        // ".." and "" share the fallback name, so the second of them takes its first collision name.
        auto expected = jobs::package_file_name(name, "pkg-" + id.substr(0, 8));
        auto file_name = path.filename().string();
        EXPECT_TRUE(file_name == expected || file_name == jobs::collision_name(expected, "1")) << file_name;
        EXPECT_TRUE(std::filesystem::is_regular_file(path));
    }
    for (auto const& entry : package_folder_entries())
        EXPECT_EQ(entry.find(".part"), std::string::npos) << entry;
}

TEST_F(Download, ABodyLongerThanItsAnnouncedSizeStopsAtItsFirstByteTooMany)
{
    std::string const rows[] = {
        R"({"packageExtraBytes":1})",
        R"({"packageExtraBytes":200000})",
        // Without a declared length the body would only end with the request's time limit.
        R"({"packageEndless":true})",
    };
    auto id = finished_job(300000);
    for (auto const& row : rows) {
        SCOPED_TRACE(row);
        service->reset();
        settings(row);
        auto outcome = run_awaitable(jobs::download_package(app->state, id));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text, "加密包完整性校验失败，文件未保存");
        EXPECT_TRUE(package_folder_entries().empty()) << "no .part and no final file";
        EXPECT_FALSE((*tolvaren::store::load_job(*app->state->store, kOwnerScope, id))->downloaded_path);
    }
}

// A download cut by a crash leaves its temporary file; the next download into the folder removes it,
// and nothing else.
TEST_F(Download, ClearsTheTemporaryFilesThatCutDownloadsLeft)
{
    auto id = finished_job(5000);
    fs::create_directories(package_folder());
    auto const stale = ".result-" + id.substr(0, 8) + ".tolv.3b0c6f4e-52a1-4d7e-8f90-a1b2c3d4e5f6.part";
    for (auto const* name : { stale.c_str(), "notes.txt", ".hidden.part" })
        std::ofstream(package_folder() / name) << "left";
    auto saved = run_awaitable(jobs::download_package(app->state, id));
    ASSERT_TRUE(saved) << saved.error().text;
    auto const final_name = fs::path(unquote(*saved)).filename().string();
    EXPECT_EQ(package_folder_entries(), (std::vector<std::string> { ".hidden.part", "notes.txt", final_name }));
}

// The page gets the saved path as JSON text, also when the folder's name holds bytes that are not
// UTF-8: those become U+FFFD in the answer, the store and the job event, and the file is where it
// really is.
TEST_F(Download, ThePathIsAnsweredAsTextWhenTheFolderNameIsNotUtf8)
{
    auto id = finished_job(1000);
    auto const home = app->home / "h\xff\xfeme";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    auto saved = run_awaitable(jobs::download_package(app->state, id));
    ASSERT_TRUE(saved) << saved.error().text;
    auto answer = json::parse(*saved);
    ASSERT_TRUE(answer && answer->is_string()) << "not JSON text: " << *saved;
    auto const name = "result-" + id.substr(0, 8) + ".tolv";
    EXPECT_EQ(answer->text, app->home.path().string() + "/h\uFFFD\uFFFDme/Downloads/Tolvaren/" + name);
    EXPECT_TRUE(fs::is_regular_file(home / "Downloads" / "Tolvaren" / name));
    EXPECT_EQ((*tolvaren::store::load_job(*app->state->store, kOwnerScope, id))->downloaded_path, answer->text);
    auto event = json::parse(app->events->events().back().payload);
    ASSERT_TRUE(event) << "the job event is JSON text";
    EXPECT_EQ(event->find("job")->find("downloadedPath")->text, answer->text);
}

namespace {

// A download that never answers cannot be unwound (its work would keep the pool busy for ever): the
// process ends here so that the failure shows at once.
void fail_hung(char const* what)
{
    ADD_FAILURE() << what;
    std::fflush(stdout);
    std::_Exit(1);
}

shell::CommandMessage command_message(std::string command, std::string args, AnswerSlot& slot)
{
    return shell::CommandMessage { std::move(command), std::move(args), slot.resolver(), {} };
}

struct Job {
    std::string id;
    std::string bytes;
};

// Every download answers, with the package saved under `<prefix><index>.tolv` holding its own bytes.
void expect_each_saved(
    std::vector<AnswerSlot>& downloads, std::vector<Job> const& packages, std::string const& prefix, char const* hung)
{
    for (std::size_t i = 0; i < downloads.size(); ++i) {
        auto answer = downloads[i].wait(std::chrono::seconds(60));
        if (!answer)
            fail_hung(hung);
        ASSERT_TRUE(answer->ok) << answer->json;
        auto path = unquote(answer->json);
        EXPECT_EQ(fs::path(path).filename(), prefix + std::to_string(i) + ".tolv");
        EXPECT_TRUE(read_file(path) == packages[i].bytes) << "download " << i << " saved other bytes";
    }
}

} // namespace

// Eight downloads at once through the page's command, on the program's own blocking pool and on pools
// of two threads and one, and an update check asked for while all of them are in the middle of their
// bodies (the service holds them there): the check is answered meanwhile, and then every download
// saves its verified bytes.
TEST_F(Download, ManyAtOnceFinishOnAnyPoolSizeAndAnUpdateCheckIsAnsweredMeanwhile)
{
    constexpr int kDownloads = 8;
    std::vector<Job> packages;
    for (int i = 0; i < kDownloads; ++i) {
        auto spec = service->control("POST", "/control/jobs",
            R"({"ownerKey":"demo-account-key","packageSize":524288,"fileName":"many-)" + std::to_string(i) + R"("})");
        auto bytes = tolvaren::util::base64_decode(spec.find("packageBase64")->text);
        ASSERT_TRUE(bytes);
        packages.push_back({ spec.find("jobId")->text, std::string(bytes->begin(), bytes->end()) });
        ASSERT_TRUE(run_awaitable(jobs::refresh_job(app->state, packages.back().id)));
    }

    auto temporary_files = [&] {
        auto names = package_folder_entries();
        return std::count_if(names.begin(), names.end(), [](auto const& name) { return name.ends_with(".part"); });
    };

    for (std::size_t threads : { 0, 2, 1 }) { // 0: the program's own pool
        SCOPED_TRACE(threads == 0 ? std::string("the program's pool") : std::to_string(threads) + " threads");
        std::error_code ignored;
        fs::remove_all(package_folder(), ignored);
        std::optional<shell::ScopedBlockingPool> pool;
        if (threads)
            pool.emplace(shell::BlockingPoolSize { .kept = threads, .max_threads = threads });

        // Every body stops after two pieces (the client has had at least one) until the check is answered.
        settings(R"({"packageHoldAt":131072})");
        std::vector<AnswerSlot> downloads(kDownloads);
        for (int i = 0; i < kDownloads; ++i)
            shell::commands::download_package(app->state,
                command_message("download_package", R"({"jobId":")" + packages[i].id + R"("})", downloads[i]));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (temporary_files() < kDownloads && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(temporary_files(), kDownloads) << "every download has started its body";

        AnswerSlot check;
        shell::commands::check_update(app->state, command_message("check_update", "{}", check));
        if (!check.wait(std::chrono::seconds(20)))
            fail_hung("the update check waits behind the downloads");
        auto answered = std::count_if(downloads.begin(), downloads.end(), [](auto& slot) { return slot.count() > 0; });
        EXPECT_EQ(answered, 0) << "the downloads are held by the service until the check has its answer";
        settings(R"({"packageHoldAt":null})");

        expect_each_saved(downloads, packages, "many-", "a download never answers");
        if (HasFatalFailure())
            return;
        EXPECT_EQ(temporary_files(), 0);
        EXPECT_EQ(package_folder_entries().size(), static_cast<std::size_t>(kDownloads));
    }
}

// A Downloads folder on a file system that stops answering (a hung network mount): every file
// operation of the downloads is held. While as many downloads as the runtime has threads (and at
// least eight) wait on it, other commands are answered and no held operation runs on a thread of the
// runtime; once the file system answers again, every download saves its verified bytes and leaves no
// temporary file. With as many pool threads as downloads every one of them is held in the folder at
// once; with two, the others queue behind.
TEST_F(Download, AStalledFolderLeavesEveryOtherCommandAnswered)
{
    int const downloads_count = static_cast<int>(std::max(8u, std::thread::hardware_concurrency()));
    std::vector<Job> packages;
    for (int i = 0; i < downloads_count; ++i) {
        auto spec = service->control("POST", "/control/jobs",
            R"({"ownerKey":"demo-account-key","packageSize":200000,"fileName":"stalled-)" + std::to_string(i)
                + R"("})");
        auto bytes = tolvaren::util::base64_decode(spec.find("packageBase64")->text);
        ASSERT_TRUE(bytes);
        packages.push_back({ spec.find("jobId")->text, std::string(bytes->begin(), bytes->end()) });
        ASSERT_TRUE(run_awaitable(jobs::refresh_job(app->state, packages.back().id)));
    }

    struct Stall {
        std::mutex mutex;
        std::condition_variable changed;
        bool held { false };
        int waiting { 0 };
        int off_the_pool { 0 };
    } stall;
    jobs::ScopedFileOperationHook hook([&stall](jobs::FileOperation) {
        std::unique_lock lock(stall.mutex);
        if (!shell::running_on_blocking_pool())
            ++stall.off_the_pool;
        ++stall.waiting;
        stall.changed.notify_all();
        stall.changed.wait(lock, [&stall] { return !stall.held; });
        --stall.waiting;
    });
    auto release = [&stall] {
        std::lock_guard lock(stall.mutex);
        stall.held = false;
        stall.changed.notify_all();
    };

    for (int threads : { downloads_count, 2 }) {
        SCOPED_TRACE(std::to_string(threads) + " pool threads");
        std::error_code ignored;
        fs::remove_all(package_folder(), ignored);
        auto const size = static_cast<std::size_t>(threads);
        shell::ScopedBlockingPool pool(shell::BlockingPoolSize { .kept = size, .max_threads = size });
        {
            std::lock_guard lock(stall.mutex);
            stall.held = true;
            stall.off_the_pool = 0;
        }
        std::vector<AnswerSlot> downloads(static_cast<std::size_t>(downloads_count));
        for (int i = 0; i < downloads_count; ++i)
            shell::commands::download_package(app->state,
                command_message("download_package", R"({"jobId":")" + packages[i].id + R"("})", downloads[i]));
        int const held_at_once = std::min(threads, downloads_count);
        {
            std::unique_lock lock(stall.mutex);
            EXPECT_TRUE(stall.changed.wait_for(lock, std::chrono::seconds(30), [&] {
                return stall.waiting >= held_at_once;
            })) << "the downloads reach the stalled folder";
        }

        // Answered within a second on an idle machine; the bound only keeps a busy one from failing.
        AnswerSlot listed;
        AnswerSlot refreshed;
        shell::commands::list_jobs(app->state, command_message("list_jobs", "{}", listed));
        shell::commands::refresh_history(app->state, command_message("refresh_history", "{}", refreshed));
        auto listed_answer = listed.wait(std::chrono::seconds(30));
        auto refreshed_answer = refreshed.wait(std::chrono::seconds(30));
        EXPECT_TRUE(listed_answer && listed_answer->ok) << "list_jobs is answered while the folder stalls";
        EXPECT_TRUE(refreshed_answer && refreshed_answer->ok) << "refresh_history is answered while the folder stalls";
        auto answered = std::count_if(downloads.begin(), downloads.end(), [](auto& slot) { return slot.count() > 0; });
        EXPECT_EQ(answered, 0) << "no download gets past the stalled folder";

        release();
        expect_each_saved(downloads, packages, "stalled-", "a download never answers after the stall");
        if (HasFatalFailure())
            return;
        auto names = package_folder_entries();
        EXPECT_EQ(
            std::count_if(names.begin(), names.end(), [](auto const& name) { return name.ends_with(".part"); }), 0);
        EXPECT_EQ(names.size(), static_cast<std::size_t>(downloads_count));
        std::lock_guard lock(stall.mutex);
        EXPECT_EQ(stall.off_the_pool, 0) << "file operations ran on the runtime's threads";
    }
}

// A file step that throws (the allocator, a file-system layer beneath us) is a failed step: the
// page's command answers that step's text and the client goes on. Nothing is left in the folder but
// what a failed removal could not take away; a throwing clean-up is ignored as its other failures are.
TEST_F(Download, AFileStepThatThrowsFailsWithItsOwnText)
{
    using Operation = jobs::FileOperation;
    struct Row {
        std::vector<Operation> throwing;
        std::optional<std::string> expected; // none: saved
        bool leaves_temporary_file { false };
    };
    Row const rows[] = {
        { { Operation::CreateFolder }, "无法创建下载目录" },
        { { Operation::CleanUp }, std::nullopt },
        { { Operation::CreateFile }, "无法创建下载文件" },
        { { Operation::LockFile }, "无法创建下载文件" },
        { { Operation::Write }, "加密包写入失败" },
        { { Operation::Flush }, "加密包写入失败" },
        { { Operation::Rename }, "加密包保存失败" },
        { { Operation::Write, Operation::Remove }, "加密包写入失败", true },
    };
    for (auto const& row : rows) {
        auto id = finished_job(300000); // one each, so that the store shows what this row did
        SCOPED_TRACE(testing::Message() << "first throwing operation " << static_cast<int>(row.throwing.front())
                                        << " of " << row.throwing.size());
        std::error_code ignored;
        fs::remove_all(package_folder(), ignored);
        AnswerSlot slot;
        {
            jobs::ScopedFileOperationHook hook([&row](jobs::FileOperation operation) {
                if (std::find(row.throwing.begin(), row.throwing.end(), operation) != row.throwing.end())
                    throw std::runtime_error("the file system went away");
            });
            shell::commands::download_package(
                app->state, command_message("download_package", R"({"jobId":")" + id + R"("})", slot));
            if (!slot.wait(std::chrono::seconds(60)))
                fail_hung("a download whose file step threw never answers");
        }
        auto answer = *slot.wait(std::chrono::seconds(0));
        auto names = package_folder_entries();
        auto temporary
            = std::count_if(names.begin(), names.end(), [](auto const& name) { return name.ends_with(".part"); });
        auto downloaded = (*tolvaren::store::load_job(*app->state->store, kOwnerScope, id))->downloaded_path;
        if (!row.expected) {
            EXPECT_TRUE(answer.ok) << answer.json;
            EXPECT_TRUE(downloaded);
            continue;
        }
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(unquote(answer.json), *row.expected);
        EXPECT_EQ(temporary, row.leaves_temporary_file ? 1 : 0);
        EXPECT_EQ(names.size(), static_cast<std::size_t>(temporary)) << "no package was saved";
        EXPECT_FALSE(downloaded) << "the store is unchanged";
    }
}

// When the blocking pool can have no thread at all, a download is answered with the text of its
// first file step instead of waiting for ever (or ending the process), and leaves nothing behind.
TEST_F(Download, WithNoThreadForItsFileWorkADownloadFailsWithItsText)
{
    auto id = finished_job(300000);
    std::error_code ignored;
    fs::remove_all(package_folder(), ignored);
    AnswerSlot slot;
    {
        shell::ScopedBlockingPool none(shell::BlockingPoolSize { .kept = 0, .max_threads = 0 });
        shell::commands::download_package(
            app->state, command_message("download_package", R"({"jobId":")" + id + R"("})", slot));
        if (!slot.wait(std::chrono::seconds(60)))
            fail_hung("a download whose file work no thread can take never answers");
    }
    auto answer = *slot.wait(std::chrono::seconds(0));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(unquote(answer.json), "无法创建下载文件");
    EXPECT_TRUE(package_folder_entries().empty());
    EXPECT_FALSE((*tolvaren::store::load_job(*app->state->store, kOwnerScope, id))->downloaded_path);
}
