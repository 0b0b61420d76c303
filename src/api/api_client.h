// The service client shared by every request: the normalised base URL, the HTTP client and the
// client instance id. Immutable after setup.
#pragma once

#include "api/http_client.h"
#include "util/result.h"

#include <chrono>
#include <memory>
#include <string>

namespace tolvaren::api {

inline constexpr char kClientVersion[] = "0.1.4";
inline constexpr std::chrono::seconds kHttpTotalTimeout { 120 };

struct ApiClient {
    std::string base_url; // "https://host[:port]/": root path, no query, no fragment
    std::shared_ptr<HttpClient> http;
    std::string client_instance_id;
};

} // namespace tolvaren::api
