#include "api/api_client.h"

namespace tolvaren::api {

class HttpClient {
public:
    HttpClientSettings settings;
};

Result<std::shared_ptr<HttpClient>> build_http_client(HttpClientSettings settings)
{
    auto client = std::make_shared<HttpClient>();
    client->settings = std::move(settings);
    return client;
}

} // namespace tolvaren::api
