// Everything that configures the client is compiled in: identity, the one window, the page's
// content-security policy, the updater's settings and the delta-update extension's constants.
// There is no configuration file, command-line option or environment variable of the program's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::shell {

inline constexpr std::string_view kProductName = "Tolvaren Client";
inline constexpr std::string_view kIdentifier = "com.tolvaren.client";

struct WindowSettings {
    std::string_view label { "main" };
    std::string_view url { "index.html" };
    std::string_view title { kProductName };
    int width { 1280 };
    int height { 820 };
    int min_width { 940 };
    int min_height { 680 };
    bool center { true };
};

// The policy of the page. Connections reach exactly the core's channel as this shell serves it
// (ipc://localhost); images come from the page's own origin, which is where this shell serves assets,
// or data: URLs. No origin of another shell is named: whatever answered there would not be the core.
// The shell adds `script-src 'self'` and the stored hash of the page's script when it serves an HTML
// document.
inline constexpr std::string_view kContentSecurityPolicy
    = "default-src 'self'; connect-src ipc://localhost; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

struct UpdaterSettings {
    std::vector<std::string> endpoints; // https://{update host}/downloads/tolvaren-client/latest.json
    std::string pubkey;                 // the whole built-in text, untrimmed
    std::string_view install_mode { "passive" };
};

// The delta-update extension's constants, written here and nowhere else.
struct DeltaUpdateSettings {
    std::optional<std::string> artifact_store_location;    // not set: the default cache folder
    std::optional<std::string> transaction_store_location; // not set: the default cache folder
    std::chrono::seconds connect_timeout { 30 };
    std::chrono::seconds request_deadline { 1800 };
    std::uint64_t download_size_limit { 2'147'483'648ull };
    std::uint32_t redirect_limit { 5 };
    std::uint64_t installer_size_limit { 2'147'483'648ull };
    std::uint64_t archive_size_limit { 8'589'934'592ull };
};

struct AppContext {
    std::string_view product_name { kProductName };
    std::string_view version { "0.1.4" };
    std::string_view identifier { kIdentifier };
    WindowSettings window;
    std::string_view content_security_policy { kContentSecurityPolicy };
    UpdaterSettings updater;
};

// Assembles the context; called once, on the context thread, before the shell is built.
AppContext generate_context();

// A key text counts as configured when it is not empty after trimming.
bool updater_key_configured(std::string_view key_text);
// Whether the built-in key is configured.
bool updater_key_configured();

} // namespace tolvaren::shell
