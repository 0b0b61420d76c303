// Package download over loopback TLS against the stand-in service, beside the tools that do the same
// work, in the same run on the same package.
//
// Method. The service holds a package of 16 MiB and one of 256 MiB. For each, three ways of fetching
// it take turns, three runs each, best time counted:
// - the client: download_package (package token, signed GET, SHA-256 while streaming into a .part
//   file, fsync, rename, the store's downloaded path and the page event);
// - `curl -s URL | openssl dgst -sha256`: the bytes fetched and hashed, nothing written;
// - `curl -s -o PART URL && openssl dgst -sha256 PART && sync PART && mv PART FINAL`: the client's own
//   work done by the tools (fetched into a file, hashed, flushed to the device, renamed).
// Each curl gets a fresh token and the client's signed headers, fetched before its clock starts; the
// client's time also holds its own token request, so the comparison leans against the client.
// Also the client's peak memory after each package (it must not grow with the package's size) and
// refresh_history of 200 jobs.
// Target: the client's throughput >= 80% of the anchor that does its work (curl -o ... mv) at 256 MiB.
// The streaming anchor is shown beside it without a target: it writes nothing, so at 256 MiB it
// measures how much the device's write-back costs rather than how well the client fetches; at
// 16 MiB, where the page cache takes the whole file, the two are close.
#include "api/http_client.h"
#include "api/signing.h"
#include "jobs/jobs.h"
#include "shell/setup.h"
#include "support/jobs_fixture.h"
#include "support/service.h"
#include "support/test_app.h"
#include "util/encoding.h"

#include "common/measure.h"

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
using tolvaren::bench::Better;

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

    // The curl command line that fetches the package with a fresh token and signed headers of its own.
    std::optional<std::string> curl_command(std::string const& job_id)
    {
        api::ApiRequest token_request { *app->state->api, *session, "POST",
            "/api/collection-jobs/" + job_id + "/package-token", std::nullopt, std::nullopt, {} };
        auto token = run_awaitable(api::send_api_request(std::move(token_request)));
        if (!token)
            return std::nullopt;
        api::ApiRequest package { *app->state->api, *session, "GET", token->find("downloadUrl")->text, std::nullopt,
            std::nullopt, { api::HttpHeader { token->find("tokenHeader")->text, token->find("token")->text } } };
        auto built = api::build_signed_request(package);
        if (!built)
            return std::nullopt;
        std::string command = "curl -s --fail --cacert " + shell_quote(ca_file);
        for (auto const& header : built->headers)
            command += " -H " + shell_quote(header.name + ": " + header.value);
        return command + " " + shell_quote(built->url);
    }

    double shell_seconds(std::optional<std::string> const& command)
    {
        if (!command)
            return -1;
        auto started = Clock::now();
        if (std::system(("bash -o pipefail -c " + shell_quote(*command)).c_str()) != 0)
            return -1;
        return std::chrono::duration<double>(Clock::now() - started).count();
    }

    double curl_hash_seconds(std::string const& job_id)
    {
        auto curl = curl_command(job_id);
        return shell_seconds(curl ? std::optional(*curl + " | openssl dgst -sha256 >/dev/null") : std::nullopt);
    }

    double curl_file_seconds(std::string const& job_id)
    {
        auto curl = curl_command(job_id);
        auto part = shell_quote((anchor_folder() / ".package.part").string());
        auto final_name = shell_quote((anchor_folder() / "package.tolv").string());
        return shell_seconds(curl
                ? std::optional(*curl + " -o " + part + " && openssl dgst -sha256 " + part + " >/dev/null && sync "
                      + part + " && mv -f " + part + " " + final_name)
                : std::nullopt);
    }

    std::filesystem::path anchor_folder() const { return app->home / "anchor"; }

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
    long peak_small = 0;
    long peak_growth = 0;
    struct {
        double client, stream, file;
    } large {};
    for (auto size : { kSmall, kLarge }) {
        auto job_id = bench.add_job(R"({"ownerKey":")" + std::string(kOwnerKey) + R"(","returnPackage":false,"packageSize":)" + std::to_string(size) + "}");
        if (!run_awaitable(jobs::refresh_job(bench.app->state, job_id))) {
            std::fprintf(stderr, "the job could not be refreshed\n");
            return 1;
        }
        std::filesystem::create_directories(bench.anchor_folder());
        double best_client = 1e9, best_stream = 1e9, best_file = 1e9;
        for (int run = 0; run < 3; ++run) {
            best_stream = std::min(best_stream, bench.curl_hash_seconds(job_id));
            best_file = std::min(best_file, bench.curl_file_seconds(job_id));
            best_client = std::min(best_client, bench.client_seconds(job_id));
        }
        if (best_stream <= 0 || best_file <= 0 || best_client <= 0) {
            std::fprintf(stderr, "a download failed\n");
            return 1;
        }
        double mib = static_cast<double>(size) / (1 << 20);
        auto peak = peak_rss_kib();
        std::printf("package %4.0f MiB: client %.0f MiB/s, curl | openssl dgst %.0f MiB/s, "
                    "curl -o + openssl dgst + sync + mv %.0f MiB/s, peak RSS %ld KiB\n",
            mib, mib / best_client, mib / best_stream, mib / best_file, peak);
        if (size == kSmall) {
            peak_small = peak;
        } else {
            peak_growth = peak - peak_small;
            large = { mib / best_client, mib / best_stream, mib / best_file };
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
    std::printf("peak RSS growth from 16 to 256 MiB: %ld KiB\n", peak_growth);
    tolvaren::bench::Verdict verdict;
    verdict.info("client download, 256 MiB", large.client, "curl | openssl dgst -sha256 (writes nothing)", large.stream,
        "MiB/s");
    verdict.line("client download, 256 MiB", large.client, "curl -o, openssl dgst, sync, mv", large.file, "MiB/s",
        Better::Higher, 0.8);
    return verdict.met ? 0 : 2;
}
