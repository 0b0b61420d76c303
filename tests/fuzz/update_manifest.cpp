// The update manifest and its delta layer. An accepted manifest keeps the document's version and
// full-download entries; a layer is usable exactly when it can be read and meets every validity rule,
// stated here on their own: schema 1 and "blake3", each delta platform backed by a full-download entry
// with the same signature and the manifest's version, every digest 64 hex digits, patches not keyed by
// the target and with sane bases, archive layers and compressed copies with their required values.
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
    FUZZ_CHECK(platforms && platforms->is_object() && platforms->members.size() == manifest->platforms.size());
    for (std::size_t i = 0; i < manifest->platforms.size(); ++i) {
        auto const& [key, entry] = manifest->platforms[i];
        auto const& member = platforms->members[i];
        FUZZ_CHECK(member.key == key && member.value.is_object());
        FUZZ_CHECK(
            member.value.find("url")->text == entry.url && member.value.find("signature")->text == entry.signature);
    }
    std::vector<std::string> const keys = { "windows-x86_64-nsis", "windows-x86_64" };
    if (auto const selected = updater::select_platform_entry(*manifest, keys))
        FUZZ_CHECK(selected->first == keys[0] || !updater::find_keyed(manifest->platforms, keys[0]));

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
