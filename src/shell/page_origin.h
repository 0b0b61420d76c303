// The page's own origin and what the shell lets through to the core because of it. The embedded page
// is the only document that may call the core or be shown in the window: a request is answered only
// when its document is of this origin, and the view navigates only within it. GTK-free, so that the
// rules run headless in tests; the window shell applies them.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvaren::shell {

// Where the shell serves the embedded page from (the `tolvaren:` scheme of the one web view).
inline constexpr std::string_view kPageOrigin = "tolvaren://localhost";

// The longest request body the core reads: far above any paste a user makes (ten thousand links are
// well under a mebibyte), so that a runaway document cannot make the core hold gigabytes.
inline constexpr std::size_t kMaxRequestBodyBytes = 16 * 1024 * 1024;

// True only for the exact serialised origin of the page, as a request's Origin header carries it.
// "null" (an opaque origin: a sandboxed frame, a data: document) and every other origin are refused.
bool is_page_origin(std::string_view origin);

// True when `uri` names a document of the page's origin, that is "tolvaren://localhost/" followed by
// any path. Anything else (another scheme, host, port or user part) is a navigation away.
bool is_page_uri(std::string_view uri);

// The shell's answer to a body longer than kMaxRequestBodyBytes.
std::string_view body_too_large_text();

} // namespace tolvaren::shell
