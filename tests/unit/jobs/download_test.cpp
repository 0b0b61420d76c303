#include "jobs/jobs.h"
#include "jobs/package_name.h"
#include "store/job_store.h"
#include "support/jobs_fixture.h"
#include "support/temp_dir.h"
#include "util/encoding.h"

#include <gtest/gtest.h>

namespace jobs = tolvaren::jobs;
namespace json = tolvaren::util::json;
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

std::string unquote(std::string const& json_text) { return json::parse(json_text)->text; }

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
    EXPECT_EQ(run_awaitable(jobs::download_package(app->state, without_package)).error().text,
        "加密包尚未就绪或已过期");
    EXPECT_EQ(run_awaitable(jobs::download_package(app->state, "a?b")).error().text, "服务请求路径无效");
    sign_out();
    EXPECT_EQ(run_awaitable(jobs::download_package(app->state, without_package)).error().text, "请先登录");
    std::error_code ignored;
    EXPECT_FALSE(std::filesystem::exists(package_folder(), ignored)) << "refused before the folder step";
}

TEST_F(Download, TokenFormsAndDigestCase)
{
    auto id = finished_job(5000);
    for (auto settings_json : { R"({"packageTokenArrayForm":true})", R"({"packageNullSize":true,"packageDigestUpper":true})" }) {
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
