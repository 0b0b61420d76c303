/*
 * Serves the page's embedded files. serve_asset finds the table entry whose path matches exactly
 * and decompresses it into a buffer of the recorded size. mime_type_of then labels it by
 * extension. Only a document labelled text/html gets a Content-Security-Policy, built from the
 * compiled-in policy plus the table's script hash.
 */
#include "shell/assets.h"

#include "shell/config.h"

#include <array>
#include <brotli/decode.h>

namespace tolvaren::shell {

std::string html_content_security_policy(std::string_view script_hash)
{
    // The hash is appended after a plain space, so it must already carry its own quotes, as the
    // stored 'sha256-…' form does.
    std::string policy(kContentSecurityPolicy);
    policy += "; script-src 'self' ";
    policy += script_hash;
    return policy;
}

std::string_view mime_type_of(std::string_view path)
{
    struct Type {
        std::string_view extension;
        std::string_view mime_type;
    };
    static constexpr std::array kTypes {
        Type { ".html", "text/html" },
        Type { ".js", "text/javascript" },
        Type { ".css", "text/css" },
    };
    // The first match wins and the test is a plain, case-sensitive suffix, so "/app.js" maps to
    // text/javascript while "/app.JS" and "/app.mjs" fall through to octet-stream.
    for (auto const& type : kTypes)
        if (path.ends_with(type.extension))
            return type.mime_type;
    return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(std::string_view compressed, std::size_t size)
{
    std::string out(size, '\0');
    // On entry this is the room in out, and on return the bytes actually written; starting at size
    // lets the decoder fill the buffer exactly and no further.
    std::size_t decoded = size;
    auto status = BrotliDecoderDecompress(compressed.size(), reinterpret_cast<std::uint8_t const*>(compressed.data()),
        &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
    // A stream that needs more room than recorded fails here too, so a short size is caught.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != size)
        return std::nullopt;
    return out;
}

std::optional<ServedAsset> serve_asset(AssetTable const& table, std::string_view path)
{
    for (auto const& asset : table.assets) {
        if (asset.path != path)
            continue;
        auto body = brotli_decompress(asset.compressed, asset.size);
        if (!body)
            return std::nullopt;
        ServedAsset served { std::move(*body), mime_type_of(asset.path), std::nullopt };
        if (served.mime_type == "text/html")
            served.content_security_policy = html_content_security_policy(table.script_hash);
        return served;
    }
    return std::nullopt;
}

} // namespace tolvaren::shell
