// No secret leaves a trace: the core runs in a child process (this binary started again) through a
// sign-in without and with a remembered Key, a sign-in with the remembered Key, a submission and a
// package download against the stand-in service. Afterwards the bytes of every file under its data
// folder, its Downloads folder and its working directory, and everything it printed, are searched for
// the Key, each device secret and each signing key, raw and in base64 and hex.
#include "api/api_client.h"
#include "api/http_client.h"
#include "api/session.h"
#include "shell/app_state.h"
#include "shell/commands.h"
#include "shell/setup.h"
#include "shell/snapshot.h"
#include "support/secret_service.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "util/encoding.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace tolvaren {
namespace {

namespace fs = std::filesystem;
namespace json = util::json;
using namespace std::chrono_literals;

constexpr char kKey[] = "sk-trace-check-7f3a9c2e51d84b06";
// Set only in the child: the file its report goes to.
constexpr char kChildReportVariable[] = "TOLVAREN_TRACE_CHILD_REPORT";
constexpr char kBaseUrlVariable[] = "TOLVAREN_TRACE_BASE_URL";
constexpr char kJobIdVariable[] = "TOLVAREN_TRACE_JOB_ID";

// ---- the child: the core signed in, submitting and downloading ----------------------------------

struct CommandAnswer {
    bool ok { false };
    std::string json;
};

CommandAnswer make_answer(bool ok, std::string json)
{
    CommandAnswer answer;
    answer.ok = ok;
    answer.json = std::move(json);
    return answer;
}

CommandAnswer call(
    std::shared_ptr<shell::AppState> const& state, shell::TaskBody body, std::string command, std::string args = "{}")
{
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    shell::CommandMessage message { std::move(command), std::move(args),
        [promise](bool ok, std::string json) { promise->set_value(make_answer(ok, std::move(json))); }, {} };
    body(state, std::move(message));
    if (future.wait_for(60s) != std::future_status::ready)
        return make_answer(false, "\"no answer\"");
    return future.get();
}

// Online with the service taking jobs: what a submission needs.
bool wait_online(shell::AppState& state)
{
    for (int i = 0; i < 400; ++i) {
        auto status = shell::client_snapshot(state).status;
        if (status.connection_phase == shell::kPhaseOnline && status.service.available)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

api::SharedSession stored_session(shell::AppState& state)
{
    boost::asio::thread_pool pool(1);
    return boost::asio::co_spawn(pool, state.session.current(), boost::asio::use_future).get();
}

// Runs the scenario; each line of the report is "step ok|failed <detail>" or "secret <name> <hex>".
void run_child(char const* report_path)
{
    std::ofstream report(report_path);
    auto step = [&report](std::string const& name, bool ok, std::string const& detail = "") {
        report << "step " << name << (ok ? " ok " : " failed ") << detail << "\n" << std::flush;
        return ok;
    };
    shell::AppHandle handle;
    handle.emit = [](std::string_view, std::string) {};
    auto setup = shell::setup_app(std::move(handle));
    if (!step("setup", setup.has_value(), setup ? "" : setup.error().text))
        return;
    auto state = *setup;
    // The built-in origin is the service's usual port; this service listens where the parent started it.
    std::ifstream roots_file(std::getenv("SSL_CERT_FILE"));
    std::string roots((std::istreambuf_iterator<char>(roots_file)), std::istreambuf_iterator<char>());
    auto http = api::build_http_client({ shell::user_agent(), std::chrono::seconds(20), roots });
    if (!step("http client", http.has_value()))
        return;
    auto client = std::make_shared<api::ApiClient>();
    client->base_url = std::getenv(kBaseUrlVariable);
    client->http = *http;
    client->client_instance_id = state->store->client_instance_id;
    state->api = client;

    auto record_session = [&](char const* name) {
        auto session = stored_session(*state);
        if (!session || !session->device_secret)
            return step(name, false, "no session stored");
        report << "secret device " << util::hex_encode(std::span<std::uint8_t const>(session->device_secret->bytes))
               << "\nsecret signing " << util::hex_encode(std::span<std::uint8_t const>(session->signing_key)) << "\n";
        return true;
    };
    auto login_args = [](bool remember) {
        json::Writer writer;
        writer.begin_object()
            .key("apiKey")
            .string(std::string(" ") + kKey + "\n")
            .key("rememberKey")
            .boolean(remember)
            .end_object();
        return writer.take();
    };

    auto signed_in = call(state, shell::commands::login, "login", login_args(false));
    if (!step("login", signed_in.ok, signed_in.json) || !record_session("login")
        || !step("online", wait_online(*state)))
        return;
    auto submitted = call(state, shell::commands::submit_job, "submit_job",
        R"({"itemIds":["123456789","987654321"],"parserEdition":"STANDARD"})");
    if (!step("submit", submitted.ok, submitted.json))
        return;

    auto remembered = call(state, shell::commands::login, "login", login_args(true));
    if (!step("login remembering", remembered.ok, remembered.json) || !record_session("login remembering"))
        return;
    auto again = call(state, shell::commands::login_remembered, "login_remembered");
    if (!step("login remembered", again.ok && again.json != "null", again.json) || !record_session("login remembered")
        || !step("online again", wait_online(*state)))
        return;

    auto history = call(state, shell::commands::refresh_history, "refresh_history");
    if (!step("history", history.ok, history.json))
        return;
    auto downloaded = call(state, shell::commands::download_package, "download_package",
        std::string(R"({"jobId":")") + std::getenv(kJobIdVariable) + "\"}");
    step("download", downloaded.ok, downloaded.json);
    report << "done\n" << std::flush;
    // As when the window closes: no sign-out, no shutdown of the running tasks. What the core wrote
    // through stdio is flushed first, so that the parent sees it.
    std::fflush(nullptr);
    std::_Exit(0);
}

// ---- the parent: starts the child and searches what it left -------------------------------------

struct Needle {
    std::string name;
    std::string bytes;
};

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// A secret as the code may hold or write it: the bytes themselves, and their base64 and hex forms.
void add_needles(std::vector<Needle>& needles, std::string const& name, std::string const& raw)
{
    auto hex = util::hex_encode(std::string_view(raw));
    needles.push_back({ name, raw });
    needles.push_back({ name + " (base64)", util::base64_encode(std::string_view(raw)) });
    needles.push_back({ name + " (hex)", hex });
    needles.push_back({ name + " (HEX)", upper(hex) });
}

// "where: needle" for every needle found in `bytes`.
std::vector<std::string> search(std::string const& where, std::string const& bytes, std::vector<Needle> const& needles)
{
    std::vector<std::string> found;
    for (auto const& needle : needles)
        if (bytes.find(needle.bytes) != std::string::npos)
            found.push_back(where + ": " + needle.name);
    return found;
}

std::vector<fs::path> files_under(fs::path const& folder)
{
    std::vector<fs::path> files;
    std::error_code error;
    for (auto const& entry : fs::recursive_directory_iterator(folder, error))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    return files;
}

std::string decode_hex(std::string const& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Starts this binary again as the child, with its own environment and working directory; its stdout
// and stderr go to `out`. Gives the exit status, or -1 when it did not end within two minutes.
int run_child_process(std::vector<std::string> env, fs::path const& cwd, fs::path const& out)
{
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=SecretTrace.*";
    std::vector<char*> argv { self.data(), filter.data(), nullptr };
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        dup2(out_fd, STDOUT_FILENO);
        dup2(out_fd, STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out_fd);
    for (int i = 0; i < 1200; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(100ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST(SecretTrace, NoSecretInTheFilesOrTheOutputOfARun)
{
    if (char const* report = std::getenv(kChildReportVariable)) {
        run_child(report);
        FAIL() << "the child scenario stopped early; its report says where";
    }

    ASSERT_TRUE(testing::use_private_secret_service());
    auto service = testing::StandInService::start();
    ASSERT_TRUE(service);
    json::Writer job;
    job.begin_object()
        .key("ownerKey")
        .string(kKey)
        .key("status")
        .string("COMPLETED")
        .key("packageSize")
        .integer(8192)
        .end_object();
    auto job_id = service->control("POST", "/control/jobs", job.text()).find("jobId")->text;

    testing::TempDir root;
    auto home = root / "home";
    auto data_home = home / ".local" / "share";
    auto work = root / "work";
    auto out = root / "out";
    for (auto const& folder : { data_home, home / ".config", work, out })
        fs::create_directories(folder);
    std::ofstream(out / "roots.pem") << service->ca_pem();

    std::vector<std::string> env {
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + data_home.string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "SSL_CERT_FILE=" + (out / "roots.pem").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + testing::PrivateSecretService::instance().address(),
        "PATH=/usr/bin:/bin",
        std::string(kChildReportVariable) + "=" + (out / "report.txt").string(),
        std::string(kBaseUrlVariable) + "=" + service->base_url(),
        std::string(kJobIdVariable) + "=" + job_id,
    };
    EXPECT_EQ(run_child_process(env, work, out / "output.txt"), 0);

    // The child did what the search is meant to follow.
    std::vector<Needle> needles;
    add_needles(needles, "the Key", kKey);
    std::ifstream report(out / "report.txt");
    std::vector<std::string> steps;
    bool done = false;
    int secrets = 0;
    for (std::string line; std::getline(report, line);) {
        if (line.rfind("step ", 0) == 0)
            steps.push_back(line);
        else if (line.rfind("secret ", 0) == 0) {
            auto name = line.substr(7, line.find(' ', 7) - 7);
            add_needles(
                needles, name + " secret #" + std::to_string(++secrets), decode_hex(line.substr(line.rfind(' ') + 1)));
        } else if (line == "done")
            done = true;
    }
    ASSERT_TRUE(done) << testing::read_file(out / "report.txt") << testing::read_file(out / "output.txt");
    for (auto const& line : steps)
        EXPECT_NE(line.find(" ok "), std::string::npos) << line;
    EXPECT_EQ(needles.size(), 4u * (1 + 2 * 3)); // the Key, and the two secrets of three sign-ins
    auto data_folder = data_home / "com.tolvaren.client";
    auto package_folder = home / "Downloads" / "Tolvaren";
    EXPECT_TRUE(fs::exists(data_folder / "client.sqlite3"));
    auto packages = files_under(package_folder);
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].extension(), ".tolv");

    // The search finds what is there: the Key travelled in the login requests, and the report holds the
    // secrets in hex.
    std::string log_text;
    for (auto const& entry : service->requests())
        log_text += json::write(entry);
    EXPECT_FALSE(search("service log", log_text, needles).empty());
    EXPECT_GE(search("report", testing::read_file(out / "report.txt"), needles).size(), 6u);

    std::vector<std::string> found;
    for (auto const& folder : { data_folder, home / "Downloads", work })
        for (auto const& file : files_under(folder))
            for (auto& hit : search(file.string(), testing::read_file(file), needles))
                found.push_back(std::move(hit));
    for (auto& hit : search("the output", testing::read_file(out / "output.txt"), needles))
        found.push_back(std::move(hit));
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

} // namespace
} // namespace tolvaren
