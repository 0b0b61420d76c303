// Package download over loopback TLS against the stand-in service: the client's download_package
// (token, signed download, SHA-256 while streaming, fsync, rename) beside `curl -s` of the same file
// piped into `sha256sum` in the same run, the client's peak memory for a small and a large package,
// and refresh_history of 200 jobs. Target: at least 80% of curl's throughput, memory independent of size.
#include "api/http_client.h"
#include "api/signing.h"
#include "jobs/jobs.h"
#include "shell/setup.h"
#include "support/jobs_fixture.h"
#include "support/service.h"
#include "support/test_app.h"
#include "util/encoding.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

namespace api = tolvaren::api;
namespace jobs = tolvaren::jobs;
namespace json = tolvaren::util::json;
using tolvaren::testing::run_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kOwnerKey[] = "bench-account-key";

long peak_rss_kib()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string shell_quote(std::string const& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Bench {
    std::unique_ptr<tolvaren::testing::StandInService> service;
    std::unique_ptr<tolvaren::testing::TestApp> app;
    api::SharedSession session;
    std::string ca_file;

    bool start()
    {
        auto parts = tolvaren::testing::start_signed_in(kOwnerKey, "bench-scope", std::chrono::seconds(600));
        if (!parts)
            return false;
        service = std::move(parts->service);
        app = std::move(parts->app);
        session = std::move(parts->session);
        ca_file = (app->home / "ca.pem").string();
        std::FILE* out = std::fopen(ca_file.c_str(), "w");
        std::fputs(service->ca_pem().c_str(), out);
        std::fclose(out);
        return true;
    }

    std::string add_job(std::string spec)
    {
        auto reply = service->control("POST", "/control/jobs", spec);
        auto const* id = reply.find("jobId");
        return id ? id->text : "";
    }

    // curl of the package with a token and signed headers of its own, piped into sha256sum.
    double curl_seconds(std::string const& job_id)
    {
        api::ApiRequest token_request { *app->state->api, *session, "POST",
            "/api/collection-jobs/" + job_id + "/package-token", std::nullopt, std::nullopt, {} };
        auto token = run_awaitable(api::send_api_request(std::move(token_request)));
        if (!token)
            return -1;
        api::ApiRequest package { *app->state->api, *session, "GET", token->find("downloadUrl")->text, std::nullopt,
            std::nullopt, { api::HttpHeader { token->find("tokenHeader")->text, token->find("token")->text } } };
        auto built = api::build_signed_request(package);
        if (!built)
            return -1;
        std::string command = "curl -s --cacert " + shell_quote(ca_file);
        for (auto const& header : built->headers)
            command += " -H " + shell_quote(header.name + ": " + header.value);
        command += " " + shell_quote(built->url) + " | sha256sum > /dev/null";
        auto started = Clock::now();
        if (std::system(command.c_str()) != 0)
            return -1;
        return std::chrono::duration<double>(Clock::now() - started).count();
    }

    double client_seconds(std::string const& job_id)
    {
        auto started = Clock::now();
        auto saved = run_awaitable(jobs::download_package(app->state, job_id));
        if (!saved) {
            std::fprintf(stderr, "download failed: %s\n", saved.error().text.c_str());
            return -1;
        }
        auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::filesystem::remove(json::parse(*saved)->text);
        return seconds;
    }
};

} // namespace

int main()
{
    Bench bench;
    if (!bench.start()) {
        std::fprintf(stderr, "could not start the stand-in service\n");
        return 1;
    }
    constexpr std::int64_t kSmall = 16ll << 20;
    constexpr std::int64_t kLarge = 256ll << 20;
    int status = 0;
    long peak_small = 0;
    for (auto size : { kSmall, kLarge }) {
        auto job_id = bench.add_job(R"({"ownerKey":")" + std::string(kOwnerKey) + R"(","returnPackage":false,"packageSize":)" + std::to_string(size) + "}");
        if (!run_awaitable(jobs::refresh_job(bench.app->state, job_id))) {
            std::fprintf(stderr, "the job could not be refreshed\n");
            return 1;
        }
        double best_client = 1e9, best_curl = 1e9;
        for (int run = 0; run < 3; ++run) {
            best_curl = std::min(best_curl, bench.curl_seconds(job_id));
            best_client = std::min(best_client, bench.client_seconds(job_id));
        }
        if (best_curl <= 0 || best_client <= 0)
            return 1;
        double mib = static_cast<double>(size) / (1 << 20);
        auto peak = peak_rss_kib();
        std::printf("package %4.0f MiB: client %.0f MiB/s, curl|sha256sum %.0f MiB/s, ratio %.2f, peak RSS %ld KiB\n",
            mib, mib / best_client, mib / best_curl, best_curl / best_client, peak);
        if (size == kSmall)
            peak_small = peak;
        else {
            std::printf("peak RSS growth from 16 to 256 MiB: %ld KiB\n", peak - peak_small);
            if (best_curl / best_client < 0.8)
                status = 2;
        }
    }

    for (int i = 0; i < 200; ++i)
        bench.add_job(R"({"ownerKey":")" + std::string(kOwnerKey) + R"(","itemIds":["100000001","100000002","100000003"]})");
    auto started = Clock::now();
    auto listed = run_awaitable(jobs::refresh_history(bench.app->state));
    auto took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (!listed)
        return 1;
    std::printf("refresh_history of 202 jobs: %.0f ms (%zu bytes of JSON)\n", took, listed->size());
    return status;
}
