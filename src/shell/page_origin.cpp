#include "shell/page_origin.h"

#include <string>

namespace tolvaren::shell {

bool is_page_origin(std::string_view origin)
{
    return origin == kPageOrigin;
}

bool is_page_uri(std::string_view uri)
{
    // The slash right after the host is what keeps "tolvaren://localhost.other/", "…localhost:1/" and
    // "…localhost@other/" out.
    return uri.starts_with(kPageOrigin) && uri.substr(kPageOrigin.size()).starts_with('/');
}

std::string_view body_too_large_text()
{
    static std::string const text = "request body larger than " + std::to_string(kMaxRequestBodyBytes) + " bytes";
    return text;
}

} // namespace tolvaren::shell
