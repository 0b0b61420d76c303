// The blocking work of an installation next to package downloads whose Downloads folder stops
// answering (a hung network mount), and an installation whose blocking work throws: neither starves
// nor ends the client.
#include "jobs/jobs.h"
#include "jobs/package_file.h"
#include "shell/commands.h"
#include "shell/runtime.h"
#include "shell/task.h"
#include "support/jobs_fixture.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"
#include "tools.h"
#include "updater/updater.h"
#include "util/compiler.h"
#include "util/encoding.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

// A folder whose reading fails part-way, as a file system that goes away does: while a folder is
// named here, the reading of its entries fails (EIO) once one entry other than "." and ".." has been
// read from it. The standard library's directory iterator reads through this readdir.
namespace {
std::mutex g_unreadable_mutex;
std::string g_unreadable_folder; // empty: every folder reads as usual
std::set<DIR*> g_read_one; // the folders of that name that have given one entry
} // namespace

extern "C" struct dirent* readdir(DIR* folder)
{
    using Readdir = struct dirent* (*)(DIR*);
    static auto const real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
    std::unique_lock lock(g_unreadable_mutex);
    if (g_unreadable_folder.empty())
        return (lock.unlock(), real(folder));
    char target[4096];
    auto length = ::readlink(("/proc/self/fd/" + std::to_string(::dirfd(folder))).c_str(), target, sizeof target);
    if (length <= 0 || std::string_view(target, static_cast<std::size_t>(length)) != g_unreadable_folder)
        return (lock.unlock(), real(folder));
    if (g_read_one.contains(folder)) {
        errno = EIO;
        return nullptr;
    }
    auto* entry = real(folder);
    if (entry && std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
        g_read_one.insert(folder);
    return entry;
}

namespace {

namespace fs = std::filesystem;
namespace json = tolvaren::util::json;
namespace jobs = tolvaren::jobs;
namespace net = boost::asio;
namespace shell = tolvaren::shell;
namespace updater = tolvaren::updater;
using tolvaren::testing::AnswerSlot;
using tolvaren::testing::read_file;
using tolvaren::testing::run_awaitable;

constexpr auto kBound = std::chrono::seconds(120); // generous: the machine may be busy

// Work that never lets go cannot be unwound: the process ends here so that the failure shows at once.
[[noreturn]] void fail_hung(char const* what)
{
    ADD_FAILURE() << what;
    std::fflush(stdout);
    std::_Exit(1);
}

shell::CommandMessage command_message(std::string command, std::string args, AnswerSlot& slot)
{
    return shell::CommandMessage { std::move(command), std::move(args), slot.resolver(), {} };
}

// The events of one installation, as the page's channel would receive them; any thread.
class Events {
public:
    updater::EventSink sink()
    {
        return [this](std::string text) {
            std::lock_guard lock(m_mutex);
            m_texts.push_back(std::move(text));
        };
    }
    std::vector<std::string> texts()
    {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

// The body of `install_update` as the command runs it, with an updater whose launcher is the test's.
TOLVAREN_BEGIN_ASIO_FRAME_FALSE_REPORT
net::awaitable<tolvaren::Result<std::string>> run_install(updater::Updater updater, updater::EventSink send)
{
    auto installed = co_await updater::install_update_async(std::move(updater), "0.2.0", std::move(send));
    CO_TRY(std::move(installed));
    co_return std::string("null");
}
TOLVAREN_END_ASIO_FRAME_FALSE_REPORT

class InstallBesideDownloads : public tolvaren::testing::SignedInApp {
protected:
    void SetUp() override
    {
        // Sign-out forgets the remembered Key: a keyring of the test's own, before anything opens the bus.
        ASSERT_TRUE(tolvaren::testing::use_private_secret_service());
        SignedInApp::SetUp();
        if (HasFatalFailure())
            return;
        // The updater as start-up adds it, asking the stand-in service instead of the built-in host,
        // and a release that only the full path can install.
        keys = updater::testing::add_stand_in_updater(files.path(), service->port());
        installer = std::string("#!/bin/sh\n# Tolvaren test installer 0.2.0\nexit 0\n") + std::string(200000, '#');
        updater::testing::write_file(files / "installer-0.2.0", installer);
        json::Writer release;
        release.begin_object().key("updates").begin_object();
        release.key("workDir").string((files / "release").string());
        release.key("secretKey").string(keys.secret_key.string());
        release.key("version").string("0.2.0");
        release.key("installer").string((files / "installer-0.2.0").string());
        release.key("delta").boolean(false).key("compressed").boolean(false);
        release.end_object().end_object();
        settings(release.text());
    }
    void TearDown() override
    {
        updater::testing::remove_stand_in_updater();
        SignedInApp::TearDown();
    }

    // The built-in updater, keeping its installers in the test's folder and starting them by
    // noting their bytes.
    updater::Updater installing_updater()
    {
        auto built = updater::built_in_updater();
        built.extension->cache_dir = files / "cache";
        built.extension->seed_dir.reset();
        built.extension->launch = [started = started](fs::path const& path) {
            *started = read_file(path);
            return true;
        };
        return built;
    }

    tolvaren::testing::TempDir files;
    updater::testing::MinisignKeys keys;
    std::string installer;
    std::shared_ptr<std::string> started = std::make_shared<std::string>();
};

// File operations of downloads held, as by a folder that stops answering, until released.
struct Stall {
    std::mutex mutex;
    std::condition_variable changed;
    bool held { true };
    int waiting { 0 };

    void hold()
    {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [this] { return !held; });
        --waiting;
    }
    bool wait_until_waiting(int count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kBound, [&] { return waiting >= count; });
    }
    void release()
    {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
};

std::string last_event_source(std::vector<std::string> const& events)
{
    if (events.empty())
        return "<no event>";
    auto last = json::parse(events.back());
    auto const* source = last ? last->find("source") : nullptr;
    return source ? (source->is_null() ? "null" : source->text) : "<absent>";
}

} // namespace

// As many downloads as the runtime has threads, and at least eight (past the threads the blocking
// pool keeps), all held in the Downloads folder at once: an installation of a full-path release still
// gets under way and finishes, the update check, the job list and sign-out are answered, and once the
// folder answers again every download saves its verified bytes.
TEST_F(InstallBesideDownloads, GoesThroughWithOtherCommandsWhileDownloadsHangInTheFolder)
{
    int const count = static_cast<int>(std::max(8u, std::thread::hardware_concurrency()));
    std::vector<std::pair<std::string, std::string>> packages; // job id, bytes
    for (int i = 0; i < count; ++i) {
        auto spec = service->control("POST", "/control/jobs",
            R"({"ownerKey":"demo-account-key","packageSize":100000,"fileName":"held-)" + std::to_string(i) + R"("})");
        auto bytes = tolvaren::util::base64_decode(spec.find("packageBase64")->text);
        ASSERT_TRUE(bytes);
        packages.emplace_back(spec.find("jobId")->text, std::string(bytes->begin(), bytes->end()));
        ASSERT_TRUE(run_awaitable(jobs::refresh_job(app->state, packages.back().first)));
    }

    Stall stall;
    jobs::ScopedFileOperationHook hook([&stall](jobs::FileOperation) { stall.hold(); });
    std::vector<AnswerSlot> downloads(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        shell::commands::download_package(app->state,
            command_message("download_package", R"({"jobId":")" + packages[i].first + R"("})", downloads[i]));
    EXPECT_TRUE(stall.wait_until_waiting(count)) << "every download is held in the folder at once";

    Events events;
    AnswerSlot installed;
    shell::spawn_command(run_install(installing_updater(), events.sink()), installed.resolver());
    auto install_answer = installed.wait(kBound);
    if (!install_answer)
        fail_hung("the installation waits behind the held downloads");
    EXPECT_TRUE(install_answer->ok) << install_answer->json;
    EXPECT_TRUE(*started == installer) << "the verified installer was started";
    EXPECT_EQ(last_event_source(events.texts()), "full");

    AnswerSlot checked;
    AnswerSlot listed;
    shell::commands::check_update(app->state, command_message("check_update", "{}", checked));
    shell::commands::list_jobs(app->state, command_message("list_jobs", "{}", listed));
    auto check_answer = checked.wait(kBound);
    auto list_answer = listed.wait(kBound);
    ASSERT_TRUE(check_answer && list_answer) << "a command waits behind the held downloads";
    EXPECT_TRUE(check_answer->ok) << check_answer->json;
    EXPECT_NE(check_answer->json.find(R"("version":"0.2.0")"), std::string::npos) << check_answer->json;
    EXPECT_TRUE(list_answer->ok) << list_answer->json;
    AnswerSlot signed_out;
    shell::commands::logout(app->state, command_message("logout", "{}", signed_out));
    auto logout_answer = signed_out.wait(kBound);
    ASSERT_TRUE(logout_answer) << "sign-out waits behind the held downloads";
    EXPECT_TRUE(logout_answer->ok) << logout_answer->json;
    auto answered = std::count_if(downloads.begin(), downloads.end(), [](auto& slot) { return slot.count() > 0; });
    EXPECT_EQ(answered, 0) << "no download gets past the held folder";

    stall.release();
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        auto answer = downloads[i].wait(kBound);
        if (!answer)
            fail_hung("a download never answers after the folder is released");
        if (!answer->ok) {
            ADD_FAILURE() << answer->json;
            continue;
        }
        auto path = json::parse(answer->json)->text;
        EXPECT_EQ(fs::path(path).filename(), "held-" + std::to_string(i) + ".tolv");
        EXPECT_TRUE(read_file(path) == packages[i].second) << "saved other bytes";
    }
    auto names = package_folder_entries();
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto const& name) { return name.ends_with(".part"); }), 0);
}

// An installation whose blocking work throws is refused with the installation's failure text, and
// the client goes on: the next installation finishes.
TEST_F(InstallBesideDownloads, WorkThatThrowsIsRefusedAndTheClientGoesOn)
{
    struct Row {
        char const* name;
        std::function<void()> hook;
    };
    Row const rows[] = {
        { "an error", [] { throw std::runtime_error("the cache folder went away"); } },
        { "out of memory", [] { throw std::bad_alloc(); } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        {
            updater::details::ScopedInstallWorkHook hook(row.hook);
            Events events;
            AnswerSlot installed;
            shell::spawn_command(run_install(installing_updater(), events.sink()), installed.resolver());
            auto answer = installed.wait(kBound);
            if (!answer)
                fail_hung("the installation never answered");
            EXPECT_FALSE(answer->ok);
            EXPECT_EQ(json::parse(answer->json)->text, updater::kInstallFailedText);
            EXPECT_TRUE(started->empty()) << "no installer was started";
        }
        Events events;
        AnswerSlot installed;
        shell::spawn_command(run_install(installing_updater(), events.sink()), installed.resolver());
        auto answer = installed.wait(kBound);
        if (!answer)
            fail_hung("the next installation never answered");
        EXPECT_TRUE(answer->ok) << answer->json;
        EXPECT_TRUE(*started == installer) << "the verified installer was started";
        started->clear();
    }
}

// The clean-up of abandoned work areas on a folder that cannot be read to its end: what it read is
// removed, the rest stays for a later installation, and this installation finishes.
TEST_F(InstallBesideDownloads, AWorkFolderThatCannotBeReadToItsEndStillLetsTheInstallationFinish)
{
    auto const work = files / "cache" / "work";
    for (auto const* name : { "abandoned-1", "abandoned-2" })
        fs::create_directories(work / name);
    {
        std::lock_guard lock(g_unreadable_mutex);
        g_unreadable_folder = fs::canonical(work).string();
    }
    Events events;
    AnswerSlot installed;
    shell::spawn_command(run_install(installing_updater(), events.sink()), installed.resolver());
    auto answer = installed.wait(kBound);
    {
        std::lock_guard lock(g_unreadable_mutex);
        g_unreadable_folder.clear();
        g_read_one.clear();
    }
    if (!answer)
        fail_hung("the installation never answered");
    EXPECT_TRUE(answer->ok) << answer->json;
    EXPECT_TRUE(*started == installer) << "the verified installer was started";
    std::vector<std::string> left;
    for (auto const& entry : fs::directory_iterator(work))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left.size(), 1u) << "the clean-up stopped where the folder could no longer be read";
}
