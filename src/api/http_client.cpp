#include "api/http_client.h"

#include <strings.h>

namespace tolvaren::api {

// Interim: the transport lands in the next change; until then every request fails cleanly.
class HttpClient {
public:
    HttpClientSettings settings;
};

std::optional<std::string_view> HttpResponse::header(std::string_view name) const
{
    for (auto const& h : headers)
        if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0)
            return std::string_view(h.value);
    return std::nullopt;
}

Result<std::shared_ptr<HttpClient>> build_http_client(HttpClientSettings settings)
{
    auto client = std::make_shared<HttpClient>();
    client->settings = std::move(settings);
    return client;
}

boost::asio::awaitable<Result<HttpResponse>> send_http(HttpClient&, HttpRequest)
{
    co_return fail(kRequestFailedText);
}

boost::asio::awaitable<Result<HttpResponse>> send_http_streaming(HttpClient&, HttpRequest, BodyChunkHandler)
{
    co_return fail(kRequestFailedText);
}

} // namespace tolvaren::api
