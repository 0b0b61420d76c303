// The page compiled into the executable: three files built from ui/, each stored brotli-compressed and
// decompressed when the webview asks for it, plus the content-security hash of the page's script.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvaren::shell {

struct EmbeddedAsset {
    std::string_view path; // as served, e.g. "/index.html"
    std::string_view compressed; // brotli (RFC 7932)
    std::size_t size { 0 }; // bytes once decompressed
};

struct AssetTable {
    std::span<EmbeddedAsset const> assets;
    // "'sha256-" + base64 of the SHA-256 digest of the decompressed script + "'", made at build time.
    std::string_view script_hash;
};

// The table of this build, written by the asset build step into embedded_assets.cpp.
AssetTable const& embedded_assets();

struct ServedAsset {
    std::string body;
    std::string_view mime_type;
    // Set for HTML documents only: the value of their Content-Security-Policy header.
    std::optional<std::string> content_security_policy;
};

// The asset at exactly `path`, decompressed. nullopt when there is none, or when its stored bytes do
// not decompress to its recorded size (a damaged build is never served half).
std::optional<ServedAsset> serve_asset(AssetTable const&, std::string_view path);

// The built-in policy with `script-src 'self'` and the stored hash of the script added.
std::string html_content_security_policy(std::string_view script_hash);

// By the file name's extension; "application/octet-stream" for anything else.
std::string_view mime_type_of(std::string_view path);

// The whole of one brotli stream, which must decode to exactly `size` bytes. nullopt otherwise.
std::optional<std::string> brotli_decompress(std::string_view compressed, std::size_t size);

} // namespace tolvaren::shell
