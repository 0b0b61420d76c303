// The update manifest and its delta layer. An accepted manifest keeps the document's version; of its
// full-download entries it keeps, in order, every one whose key is given once and whose value is an
// object with one string `url` and one string `signature`, and names the keys of all the others as
// unreadable, which never refuses the document. The platform keys select the entry under the first of
// them that the document has, and nothing when that entry is unreadable. A layer is usable exactly when it can be read
// and meets every validity rule, stated here on their own: schema 1 and "blake3", each delta platform backed by a
// full-download entry with the same signature and the manifest's version, every digest 64 hex digits, patches not keyed
// by the target and with sane bases, archive layers and compressed copies with their required values.
#include "fuzz_support.h"

#include "updater/details/manifest.h"

#include <algorithm>
#include <cctype>

namespace {

namespace updater = tolvaren::updater::details;
namespace json = tolvaren::util::json;

bool digest(std::string_view text)
{
    return text.size() == 64
        && std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool platform_valid(
    std::string const& key, updater::DeltaPlatform const& platform, updater::UpdateManifest const& manifest)
{
    auto const* full = updater::find_keyed(manifest.platforms, key);
    if (!full || platform.target_version != manifest.version || platform.signature != full->signature
        || !digest(platform.target_installer_blake3))
        return false;
    for (auto const& [base, patch] : platform.patches) {
        if (base == manifest.version || !digest(patch.patch_blake3)
            || patch.base_installer_blake3.has_value() != patch.base_installer_size.has_value())
            return false;
        if (patch.base_installer_blake3
            && (!digest(*patch.base_installer_blake3) || *patch.base_installer_size == 0
                || lower(*patch.base_installer_blake3) == lower(platform.target_installer_blake3)))
            return false;
    }
    if (auto const& tar = platform.tar_layer) {
        if (tar->representation.empty() || tar->recompression.empty() || tar->target_tar_size == 0
            || !digest(tar->target_tar_blake3))
            return false;
        for (auto const& [base, patch] : tar->patches)
            if (base == manifest.version || !digest(patch.patch_blake3) || !digest(patch.base_tar_blake3)
                || !digest(patch.base_installer_blake3) || patch.base_tar_size == 0 || patch.base_installer_size == 0
                || lower(patch.base_tar_blake3) == lower(tar->target_tar_blake3))
                return false;
    }
    if (auto const& compressed = platform.compressed_full)
        if (compressed->size == 0 || compressed->url.empty() || !digest(compressed->blake3))
            return false;
    return true;
}

bool layer_valid(updater::DeltaLayer const& layer, updater::UpdateManifest const& manifest)
{
    if (layer.schema != 1 || layer.hash_algo != "blake3")
        return false;
    return std::ranges::all_of(
        layer.platforms, [&](auto const& entry) { return platform_valid(entry.first, entry.second, manifest); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const body = tolvaren::fuzz::as_text(data, size);
    auto const manifest = updater::parse_update_manifest(body);
    if (!manifest)
        return 0;
    auto const document = json::parse(body);
    FUZZ_CHECK(document && document->is_object());
    auto const* version = document->find("version");
    FUZZ_CHECK(version && version->is_string() && version->text == manifest->version);
    auto const* platforms = document->find("platforms");
    FUZZ_CHECK(platforms && platforms->is_object());
    auto const& unreadable = manifest->unreadable_platforms;
    std::size_t kept = 0;
    for (auto const& member : platforms->members) {
        auto one_string = [&](std::string_view key) {
            auto const* value = member.value.find(key);
            return member.value.count(key) == 1 && value->is_string();
        };
        bool const readable = platforms->count(member.key) == 1 && member.value.is_object() && one_string("url")
            && one_string("signature");
        if (!readable) {
            FUZZ_CHECK(std::ranges::find(unreadable, member.key) != unreadable.end());
            continue;
        }
        FUZZ_CHECK(kept < manifest->platforms.size());
        auto const& [key, entry] = manifest->platforms[kept++];
        FUZZ_CHECK(member.key == key);
        FUZZ_CHECK(
            member.value.find("url")->text == entry.url && member.value.find("signature")->text == entry.signature);
    }
    FUZZ_CHECK(kept == manifest->platforms.size());
    std::vector<std::string> const keys = { "windows-x86_64-nsis", "windows-x86_64" };
    auto const decisive = std::ranges::find_if(keys, [&](auto const& key) { return platforms->find(key) != nullptr; });
    auto const selected = updater::select_platform_entry(*manifest, keys);
    if (decisive == keys.end())
        FUZZ_CHECK(!selected);
    else
        FUZZ_CHECK(selected.has_value() == (updater::find_keyed(manifest->platforms, *decisive) != nullptr)
            && (!selected || selected->first == *decisive));

    auto const usable = updater::usable_delta_layer(*manifest);
    std::optional<updater::DeltaLayer> layer;
    if (manifest->delta)
        layer = updater::read_delta_layer(*manifest->delta);
    bool const valid = layer && layer_valid(*layer, *manifest);
    FUZZ_CHECK(usable.has_value() == valid);
    if (layer)
        FUZZ_CHECK((updater::first_broken_layer_rule(*layer, *manifest) == 0) == valid);
    return 0;
}
