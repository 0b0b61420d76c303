/*
 * Builds the application state at start-up, in order: find and create the data folder, open the
 * job store, check the built-in service base URL, build the HTTP client, then join them into one
 * AppState. Each step returns through TRY or fail, so the first failure ends setup.
 */
#include "shell/setup.h"

#include "platform/paths.h"
#include "tolvaren/build_settings.h"
#include "util/compiler.h"
#include "util/url.h"

#include <filesystem>
#include <system_error>

namespace tolvaren::shell {

namespace {

constexpr char kDataDirText[] = "无法创建客户端数据目录";
constexpr char kInvalidServiceText[] = "客户端服务配置无效";
constexpr char kHttpsRequiredText[] = "正式客户端必须使用 HTTPS 服务配置";
// The shell's own text when it cannot name the data folder (there is no home folder at all).
constexpr char kUnknownPathText[] = "unknown path";

} // namespace

TOLVAREN_BEGIN_STRING_COPY_FALSE_REPORT
std::string user_agent()
{
    return std::string("Tolvaren-Client/") + api::kClientVersion;
}

Result<std::string> check_service_base_url(std::string_view text)
{
    auto url = util::parse_url(text);
    // A text that does not parse, or any scheme besides http and https, is the
    // invalid-configuration failure.
    if (!url || (url->scheme != "http" && url->scheme != "https"))
        return fail(kInvalidServiceText);
    if (url->scheme == "http")
        return fail(kHttpsRequiredText);
    url->path = "/";
    url->query.reset();
    url->fragment.reset();
    return util::serialize_url(*url);
}
TOLVAREN_END_STRING_COPY_FALSE_REPORT

Result<std::shared_ptr<AppState>> setup_app(AppHandle handle)
{
    auto data_dir = platform::app_data_dir();
    if (!data_dir)
        return fail(kUnknownPathText);
    auto database_path = *data_dir / "client.sqlite3";

    std::error_code error;
    // The parent of the database path is the data folder itself; existing folders are not an
    // error.
    std::filesystem::create_directories(database_path.parent_path(), error);
    if (error)
        return fail(kDataDirText);

    auto store = TRY(store::open_job_store(database_path));
    auto base_url = TRY(check_service_base_url(build::SERVICE_BASE_URL));
    auto http = TRY(api::build_http_client(api::HttpClientSettings {
        .user_agent = user_agent(),
        .total_timeout = api::kHttpTotalTimeout,
        .root_certificates_pem = std::string(build::BUILT_IN_ROOTS_PEM),
    }));

    auto api_client = std::make_shared<api::ApiClient>();
    api_client->base_url = std::move(base_url);
    api_client->http = std::move(http);
    // The store supplies the client instance id, so it must open before the API client is built.
    api_client->client_instance_id = store->client_instance_id;

    auto state = std::make_shared<AppState>();
    state->app_handle = std::move(handle);
    state->api = std::move(api_client);
    state->store = std::move(store);
    return state;
}

} // namespace tolvaren::shell
