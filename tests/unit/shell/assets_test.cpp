/*
 * Checks the shell's embedded page assets against the page build in ui-dist. Each built path must
 * come back decompressed, byte for byte equal to the file on disk and with the MIME type of its
 * extension. Only the HTML document carries the content security policy, which is built from the
 * table's stored script hash. Altered or unknown paths are refused, and so are damaged or
 * misrecorded brotli entries. The helpers compress with brotli and hash with SHA-256 to build
 * expected values, and policy_directives splits a policy string so its directives can be compared
 * as a list.
 */
#include "shell/assets.h"
#include "shell/config.h"
#include "support/temp_dir.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace tolvaren;
using namespace tolvaren::shell;

namespace {

// Both built_paths and the byte comparison read from this folder, so it must hold the same build
// that was embedded.
std::filesystem::path const kDist = std::filesystem::path(TOLVAREN_BINARY_DIR) / "ui-dist";

// The page's build output: "/index.html", then the script and the stylesheet, as served paths.
std::vector<std::string> built_paths()
{
    std::vector<std::string> paths { "/index.html" };
    // Only direct entries of assets are listed, in no set order, so later tests find the script by
    // its .js ending rather than by position.
    for (auto const& entry : std::filesystem::directory_iterator(kDist / "assets"))
        paths.push_back("/assets/" + entry.path().filename().string());
    return paths;
}

std::string brotli(std::string_view bytes)
{
    // The buffer starts at brotli's worst-case bound and is cut to the size the encoder writes
    // back through its size argument.
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
        reinterpret_cast<std::uint8_t const*>(bytes.data()), &size, reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

std::string sha256_base64(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
    // Base64 needs 4 characters per 3 bytes, rounded up: a 32-byte SHA-256 digest gives 4 * ((32 +
    // 2) / 3) = 44 characters, ending in one '=' pad.
    std::string out(4 * ((length + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length));
    return out;
}

} // namespace

TEST(EmbeddedAssets, ServeExactlyTheThreeFilesOfThePageBuildDecompressed)
{
    auto paths = built_paths();
    // Three files means the index, one script and one stylesheet; a build that adds chunks or a
    // source map fails here before any comparison.
    ASSERT_EQ(paths.size(), 3u);
    ASSERT_EQ(embedded_assets().assets.size(), 3u);
    // Computed once from the stored hash; only /index.html must carry exactly this string.
    std::string html_policy = html_content_security_policy(embedded_assets().script_hash);
    int scripts = 0;
    int styles = 0;
    for (auto const& path : paths) {
        SCOPED_TRACE(path);
        auto served = serve_asset(embedded_assets(), path);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->body, tolvaren::testing::read_file(kDist / path.substr(1)));
        EXPECT_FALSE(served->body.empty());
        EXPECT_EQ(served->mime_type, mime_type_of(path));
        if (path == "/index.html")
            EXPECT_EQ(served->content_security_policy, html_policy);
        else
            EXPECT_FALSE(served->content_security_policy); // only HTML documents carry the policy
        // Each bool adds 0 or 1, so the counts below prove one .js and one .css among the three
        // paths.
        scripts += path.ends_with(".js");
        styles += path.ends_with(".css");
    }
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(styles, 1);
}

TEST(EmbeddedAssets, FrameDocumentNamesTheScriptAndTheStylesheet)
{
    auto frame = serve_asset(embedded_assets(), "/index.html");
    ASSERT_TRUE(frame);
    for (auto const& path : built_paths()) {
        if (path == "/index.html")
            continue;
        SCOPED_TRACE(path);
        // The frame must name each asset inside double quotes, for example "/assets/index-x.js",
        // so a path that only appears as part of a longer one does not count.
        EXPECT_NE(frame->body.find("\"" + path + "\""), std::string::npos);
    }
}

TEST(EmbeddedAssets, StoredHashIsTheSha256OfTheDecompressedScript)
{
    std::string const hash(embedded_assets().script_hash);
    std::string script_path;
    for (auto const& path : built_paths())
        if (path.ends_with(".js"))
            script_path = path;
    auto script = serve_asset(embedded_assets(), script_path);
    ASSERT_TRUE(script);
    // The hash is stored already quoted for the policy: "'sha256-" is 8 characters, then 44 of
    // base64, then 1 closing quote, which gives the 53 checked next.
    EXPECT_EQ(hash, "'sha256-" + sha256_base64(script->body) + "'");
    EXPECT_EQ(hash.size(), 53u);
}

TEST(EmbeddedAssets, UnknownPathsAreNotServed)
{
    std::string script_path;
    for (auto const& path : built_paths())
        if (path.ends_with(".js"))
            script_path = path;
    // The lookup is byte-exact: no default document, no case folding, no query, no path clean-up.
    std::array const paths { std::string(), std::string("/"), std::string("index.html"), std::string("/INDEX.HTML"),
        std::string("/index.html?x=1"), std::string("/index.html/"), std::string("//index.html"),
        std::string("/assets/"), std::string("/assets/../index.html"), std::string("/favicon.ico"),
        script_path.substr(1), script_path + ".map" };
    // Every variant must be refused, including the script path without its leading slash and a
    // .map beside it.
    for (auto const& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(serve_asset(embedded_assets(), path));
    }
}

TEST(ContentSecurityPolicy, HtmlHeaderIsTheBuiltInPolicyWithScriptSrcAndTheHash)
{
    EXPECT_EQ(html_content_security_policy("'sha256-GrezMoUlBS6cD4JxsSUNeRUyiZSjgYaujrA9TKxI+Eo='"),
        "default-src 'self'; connect-src ipc://localhost; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
        "script-src 'self' 'sha256-GrezMoUlBS6cD4JxsSUNeRUyiZSjgYaujrA9TKxI+Eo='");
}

namespace {

// The directives of the policy, each with its sources, in order.
std::vector<std::pair<std::string, std::vector<std::string>>> policy_directives(std::string_view policy)
{
    // Splits on ';', takes the first word as the name and the rest as sources: "default-src
    // 'self'; img-src 'self' data:" gives default-src with one source and img-src with two. A
    // trailing ';' would add an entry with an empty name.
    std::vector<std::pair<std::string, std::vector<std::string>>> directives;
    std::istringstream parts { std::string(policy) };
    for (std::string part; std::getline(parts, part, ';');) {
        std::istringstream words(part);
        std::string name;
        words >> name;
        std::vector<std::string> sources;
        for (std::string source; words >> source;)
            sources.push_back(source);
        directives.emplace_back(name, sources);
    }
    return directives;
}

} // namespace

TEST(ContentSecurityPolicy, ThePageReachesOnlyTheCoresChannelAsThisShellServesIt)
{
    // The page client's endpoint, as it is built into the page.
    std::string const client
        = tolvaren::testing::read_file(std::filesystem::path(TOLVAREN_SOURCE_DIR) / "ui/src/core.js");
    // connect-src below must name this origin without its trailing slash, so the page's client and
    // the policy are checked together.
    ASSERT_NE(client.find("const IPC_ORIGIN = 'ipc://localhost/'"), std::string::npos);

    using Directives = std::vector<std::pair<std::string, std::vector<std::string>>>;
    Directives const expected = {
        { "default-src", { "'self'" } },
        { "connect-src", { "ipc://localhost" } }, // not the whole ipc: scheme, nor another shell's http origin
        { "img-src", { "'self'", "data:" } }, // this shell serves its assets from the page's own origin
        { "style-src", { "'self'", "'unsafe-inline'" } },
    };
    // Exactly these four directives, in this order; the HTML header adds script-src on top of
    // them, as the test before shows.
    EXPECT_EQ(policy_directives(kContentSecurityPolicy), expected);
}

TEST(EmbeddedAssets, DamagedOrMisrecordedAssetsAreNeverServed)
{
    std::string const page = "<!doctype html><title>x</title>";
    std::string const compressed = brotli(page);
    // Half the stream and a stream with two flipped bytes must both fail to decompress.
    std::string truncated = compressed.substr(0, compressed.size() / 2);
    std::string corrupted = compressed;
    corrupted[0] = static_cast<char>(corrupted[0] ^ 0x5a);
    corrupted[corrupted.size() / 2] = static_cast<char>(corrupted[corrupted.size() / 2] ^ 0xff);

    struct Row {
        char const* name;
        std::string_view stored;
        std::size_t size;
        bool served;
    };
    // The recorded size must match the decompressed length exactly: one byte more or less is
    // refused, and plain HTML that is not brotli is refused too.
    Row const rows[] = {
        { "intact", compressed, page.size(), true },
        { "recorded size too small", compressed, page.size() - 1, false },
        { "recorded size too large", compressed, page.size() + 1, false },
        { "truncated stream", truncated, page.size(), false },
        { "corrupted stream", corrupted, page.size(), false },
        { "not brotli at all", page, page.size(), false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // A one-entry table built from the row tests serve_asset apart from the embedded build,
        // with a dummy hash.
        EmbeddedAsset const assets[] = { { "/index.html", row.stored, row.size } };
        AssetTable const table { assets, "'sha256-x'" };
        auto served = serve_asset(table, "/index.html");
        ASSERT_EQ(served.has_value(), row.served);
        if (served) {
            EXPECT_EQ(served->body, page);
            EXPECT_EQ(served->content_security_policy, html_content_security_policy("'sha256-x'"));
        }
    }
}

TEST(EmbeddedAssets, MimeTypeFollowsTheExtension)
{
    struct Row {
        std::string_view path;
        std::string_view type;
    };
    // Only exact .html, .js and .css endings are mapped; .htm, a .map file and the empty path fall
    // back to application/octet-stream.
    Row const rows[] = {
        { "/index.html", "text/html" },
        { "/assets/index-686y3luG.js", "text/javascript" },
        { "/assets/index-ChSzHsOY.css", "text/css" },
        { "/assets/index.js.map", "application/octet-stream" },
        { "/index.htm", "application/octet-stream" },
        { "", "application/octet-stream" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(mime_type_of(row.path), row.type);
    }
}
