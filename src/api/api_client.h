// The service client shared by every request: the normalised base URL, the HTTP client and the
// client instance id. Immutable after setup.
#pragma once

#include "util/result.h"

#include <chrono>
#include <memory>
#include <string>

namespace tolvaren::api {

inline constexpr char kClientVersion[] = "0.1.4";
inline constexpr std::chrono::seconds kHttpTotalTimeout { 120 };

struct HttpClientSettings {
    std::string user_agent;                  // "Tolvaren-Client/0.1.4"
    std::chrono::milliseconds total_timeout; // per request, everything included
    std::string root_certificates_pem;       // the only roots the client trusts
};

// Opaque: the TLS context, the connection pool and the proxy settings live in http_client.cpp.
class HttpClient;

// Fails with "网络组件初始化失败" when the TLS context or the roots cannot be set up.
Result<std::shared_ptr<HttpClient>> build_http_client(HttpClientSettings settings);

struct ApiClient {
    std::string base_url; // "https://host[:port]/": root path, no query, no fragment
    std::shared_ptr<HttpClient> http;
    std::string client_instance_id;
};

} // namespace tolvaren::api
