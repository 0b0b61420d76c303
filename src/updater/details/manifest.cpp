/*
 * Turns a manifest body into typed records and decides whether its delta layer may be used. Each
 * record is read through a RecordReader, whose calls return default values once anything has
 * failed, so a reader function makes all its calls and checks `failed` once. read_map applies one
 * record reader to every member of an object. parse_update_manifest keeps the full-download
 * entries per key and the delta member as raw JSON; usable_delta_layer later reads that JSON with
 * read_delta_layer and checks it with first_broken_layer_rule, rule by rule over every platform.
 */
#include "updater/details/manifest.h"

#include "updater/details/digest.h"

#include <algorithm>
#include <initializer_list>

namespace tolvaren::updater::details {

namespace json = util::json;

namespace {

// Reads one record. Any breach sets `failed`; the caller checks it once at the end.
class RecordReader {
public:
    // Holds a reference to `value`, so the reader must not outlive it. A non-object fails at once,
    // and a declared key that appears more than once fails even if it is never read; undeclared
    // duplicates are not checked.
    RecordReader(json::Value const& value, std::initializer_list<std::string_view> declared)
        : m_value(value)
    {
        if (!value.is_object()) {
            failed = true;
            return;
        }
        for (auto key : declared)
            if (value.count(key) > 1)
                failed = true;
    }

    std::string string(std::string_view key)
    {
        auto const* member = required(key);
        if (!member)
            return {};
        if (!member->is_string()) {
            failed = true;
            return {};
        }
        return member->text;
    }

    std::optional<std::string> optional_string(std::string_view key)
    {
        auto const* member = optional(key);
        if (!member)
            return std::nullopt;
        if (!member->is_string()) {
            failed = true;
            return std::nullopt;
        }
        return member->text;
    }

    // Returns 0 when the member is missing or unreadable; that 0 is meaningful only while `failed`
    // is still false.
    std::uint64_t unsigned_integer(std::string_view key)
    {
        auto const* member = required(key);
        return member ? read_u64(*member) : 0;
    }

    std::optional<std::uint64_t> optional_unsigned(std::string_view key)
    {
        auto const* member = optional(key);
        if (!member)
            return std::nullopt;
        return read_u64(*member);
    }

    std::int64_t integer(std::string_view key)
    {
        auto const* member = required(key);
        if (!member)
            return 0;
        auto value = member->is_number() ? json::parse_i64(member->text) : std::nullopt;
        if (!value)
            failed = true;
        return value.value_or(0);
    }

    // Every lookup returns nullptr once the reader has failed, which is what lets callers skip
    // checks between reads; a null member counts as missing here.
    json::Value const* required(std::string_view key)
    {
        if (failed)
            return nullptr;
        auto const* member = m_value.find(key);
        if (!member || member->is_null()) {
            failed = true;
            return nullptr;
        }
        return member;
    }

    // An absent or null member gives nullptr without failing; a present member of the wrong type
    // is left for the caller's typed read to reject.
    json::Value const* optional(std::string_view key)
    {
        if (failed)
            return nullptr;
        auto const* member = m_value.find(key);
        return member && !member->is_null() ? member : nullptr;
    }

    bool failed { false };

private:
    std::uint64_t read_u64(json::Value const& member)
    {
        auto value = member.is_number() ? json::parse_u64(member.text) : std::nullopt;
        if (!value)
            failed = true;
        return value.value_or(0);
    }

    json::Value const& m_value;
};

// An object read as a map: every member through `read_one`; a repeated key is unreadable.
template<typename T, typename ReadOne> std::optional<KeyedList<T>> read_map(json::Value const* value, ReadOne read_one)
{
    // A null `value` comes from a failed required lookup and a non-object is not a map; both give
    // nullopt. Any key given twice or any unreadable item rejects the whole map, so one bad patch
    // drops its platform's entire patch list.
    if (!value || !value->is_object())
        return std::nullopt;
    KeyedList<T> list;
    for (auto const& member : value->members) {
        if (value->count(member.key) > 1)
            return std::nullopt;
        auto item = read_one(member.value);
        if (!item)
            return std::nullopt;
        list.emplace_back(member.key, std::move(*item));
    }
    return list;
}

std::optional<PlatformEntry> read_platform_entry(json::Value const& value)
{
    RecordReader reader(value, { "url", "signature" });
    PlatformEntry entry;
    entry.url = reader.string("url");
    entry.signature = reader.string("signature");
    if (reader.failed)
        return std::nullopt;
    return entry;
}

std::optional<Patch> read_patch(json::Value const& value)
{
    RecordReader reader(value,
        { "backend_id", "patch_url", "patch_blake3", "patch_size", "base_installer_blake3", "base_installer_size" });
    Patch patch;
    patch.backend_id = reader.string("backend_id");
    patch.patch_url = reader.string("patch_url");
    patch.patch_blake3 = reader.string("patch_blake3");
    patch.patch_size = reader.unsigned_integer("patch_size");
    patch.base_installer_blake3 = reader.optional_string("base_installer_blake3");
    patch.base_installer_size = reader.optional_unsigned("base_installer_size");
    if (reader.failed)
        return std::nullopt;
    return patch;
}

std::optional<TarPatch> read_tar_patch(json::Value const& value)
{
    RecordReader reader(value,
        { "backend_id", "patch_url", "patch_blake3", "patch_size", "base_tar_blake3", "base_tar_size",
            "base_installer_blake3", "base_installer_size" });
    TarPatch patch;
    patch.backend_id = reader.string("backend_id");
    patch.patch_url = reader.string("patch_url");
    patch.patch_blake3 = reader.string("patch_blake3");
    patch.patch_size = reader.unsigned_integer("patch_size");
    patch.base_tar_blake3 = reader.string("base_tar_blake3");
    patch.base_tar_size = reader.unsigned_integer("base_tar_size");
    patch.base_installer_blake3 = reader.string("base_installer_blake3");
    patch.base_installer_size = reader.unsigned_integer("base_installer_size");
    if (reader.failed)
        return std::nullopt;
    return patch;
}

std::optional<TarLayer> read_tar_layer(json::Value const& value)
{
    RecordReader reader(
        value, { "representation", "recompression", "target_tar_blake3", "target_tar_size", "patches" });
    TarLayer layer;
    layer.representation = reader.string("representation");
    layer.recompression = reader.string("recompression");
    layer.target_tar_blake3 = reader.string("target_tar_blake3");
    layer.target_tar_size = reader.unsigned_integer("target_tar_size");
    // reader.required yields nullptr after an earlier failure, which read_map turns into nullopt,
    // so the combined check covers both cases.
    auto patches = read_map<TarPatch>(reader.required("patches"), read_tar_patch);
    if (reader.failed || !patches)
        return std::nullopt;
    layer.patches = std::move(*patches);
    return layer;
}

std::optional<CompressedFull> read_compressed_full(json::Value const& value)
{
    RecordReader reader(value, { "backend_id", "url", "blake3", "size" });
    CompressedFull copy;
    copy.backend_id = reader.string("backend_id");
    copy.url = reader.string("url");
    copy.blake3 = reader.string("blake3");
    copy.size = reader.unsigned_integer("size");
    if (reader.failed)
        return std::nullopt;
    return copy;
}

std::optional<DeltaPlatform> read_delta_platform(json::Value const& value)
{
    RecordReader reader(value,
        { "target_version", "target_installer_blake3", "target_installer_size", "signature", "patches", "tar_layer",
            "compressed_full" });
    DeltaPlatform platform;
    platform.target_version = reader.string("target_version");
    platform.target_installer_blake3 = reader.string("target_installer_blake3");
    platform.target_installer_size = reader.unsigned_integer("target_installer_size");
    platform.signature = reader.string("signature");
    auto patches = read_map<Patch>(reader.required("patches"), read_patch);
    if (reader.failed || !patches)
        return std::nullopt;
    platform.patches = std::move(*patches);
    // The optional parts are read only after the required ones succeed. If either one is present
    // but unreadable, the whole platform becomes unreadable rather than the part simply being
    // absent.
    if (auto const* tar = reader.optional("tar_layer")) {
        platform.tar_layer = read_tar_layer(*tar);
        if (!platform.tar_layer)
            return std::nullopt;
    }
    if (auto const* copy = reader.optional("compressed_full")) {
        platform.compressed_full = read_compressed_full(*copy);
        if (!platform.compressed_full)
            return std::nullopt;
    }
    if (reader.failed)
        return std::nullopt;
    return platform;
}

// A digest is whatever parse_digest accepts. same_digest compares the parsed values, so two texts
// match exactly when they parse to the same digest, and an unparsable text never matches.
bool is_digest(std::string_view text)
{
    return parse_digest(text).has_value();
}

bool same_digest(std::string_view a, std::string_view b)
{
    auto da = parse_digest(a), db = parse_digest(b);
    return da && db && *da == *db;
}

} // namespace

std::optional<UpdateManifest> parse_update_manifest(std::string_view body)
{
    auto document = json::parse(body);
    if (!document)
        return std::nullopt;
    RecordReader reader(*document, { "version", "notes", "pub_date", "platforms", "delta" });
    UpdateManifest manifest;
    manifest.version = reader.string("version");
    manifest.notes = reader.optional_string("notes");
    manifest.pub_date = reader.optional_string("pub_date");
    auto const* platforms = reader.required("platforms");
    // The `failed` test comes first so that it short-circuits before platforms, which is nullptr
    // on failure, is dereferenced.
    if (reader.failed || !platforms->is_object())
        return std::nullopt;
    // A key given twice has a count of 2 at its first occurrence, so it is recorded as unreadable
    // there and every later occurrence is skipped by the find above. Such a key appears once in
    // unreadable_platforms and never in platforms.
    for (auto const& member : platforms->members) {
        if (std::ranges::find(manifest.unreadable_platforms, member.key) != manifest.unreadable_platforms.end())
            continue;
        auto entry = platforms->count(member.key) == 1 ? read_platform_entry(member.value) : std::nullopt;
        if (entry)
            manifest.platforms.emplace_back(member.key, std::move(*entry));
        else
            manifest.unreadable_platforms.push_back(member.key);
    }
    if (auto const* delta = reader.optional("delta"))
        manifest.delta = *delta;
    return manifest;
}

std::optional<std::pair<std::string, PlatformEntry>> select_platform_entry(
    UpdateManifest const& manifest, std::vector<std::string> const& platform_keys)
{
    // Keys are tried in the caller's order; with keys {"linux-x86_64-deb", "linux-x86_64"}, an
    // unreadable entry under the first key ends the search even if the second is readable.
    for (auto const& key : platform_keys) {
        if (std::ranges::find(manifest.unreadable_platforms, key) != manifest.unreadable_platforms.end())
            return std::nullopt;
        if (auto const* entry = find_keyed(manifest.platforms, key))
            return std::pair { key, *entry };
    }
    return std::nullopt;
}

std::optional<DeltaLayer> read_delta_layer(json::Value const& value)
{
    RecordReader reader(value, { "schema", "hash_algo", "platforms" });
    DeltaLayer layer;
    // schema may be any signed 64-bit number here; its value is checked only by rule 1.
    layer.schema = reader.integer("schema");
    layer.hash_algo = reader.string("hash_algo");
    auto platforms = read_map<DeltaPlatform>(reader.required("platforms"), read_delta_platform);
    if (reader.failed || !platforms)
        return std::nullopt;
    layer.platforms = std::move(*platforms);
    return layer;
}

namespace {

// Tests one numbered rule on one platform of the layer; `full` is the readable full-download entry
// under the same key, or nullptr when there is none. An unknown rule number breaks nothing.
bool breaks_rule(int rule, std::string_view key, DeltaPlatform const& platform, UpdateManifest const& manifest)
{
    auto const* full = find_keyed(manifest.platforms, key);
    switch (rule) {
    // Rule 2 requires a readable full entry under the same key, rule 3 that the target is the
    // manifest's version, and rule 4 that the signature equals the full entry's. Rule 4 passes
    // when there is no entry, since rule 2 already reports that case.
    case 2:
        return !full;
    case 3:
        return platform.target_version != manifest.version;
    case 4:
        return full && platform.signature != full->signature;
    // Rule 5: every digest in the platform must parse as a digest; optional base digests are
    // checked only when given.
    case 5: {
        bool ok = is_digest(platform.target_installer_blake3);
        for (auto const& [base, patch] : platform.patches)
            ok = ok && is_digest(patch.patch_blake3)
                && (!patch.base_installer_blake3 || is_digest(*patch.base_installer_blake3));
        if (platform.tar_layer) {
            ok = ok && is_digest(platform.tar_layer->target_tar_blake3);
            for (auto const& [base, patch] : platform.tar_layer->patches)
                ok = ok && is_digest(patch.patch_blake3) && is_digest(patch.base_tar_blake3)
                    && is_digest(patch.base_installer_blake3);
        }
        if (platform.compressed_full)
            ok = ok && is_digest(platform.compressed_full->blake3);
        return !ok;
    }
    case 6:
        for (auto const& [base, patch] : platform.patches) {
            // Rule 6: no patch may start from the target version, a base digest and size come
            // together or not at all, a given size is non-zero, and the base digest differs from
            // the target's. Comparing the optional size with 0u is false when the size is absent,
            // so an absent pair passes.
            if (base == platform.target_version
                || patch.base_installer_blake3.has_value() != patch.base_installer_size.has_value()
                || patch.base_installer_size == 0u
                || (patch.base_installer_blake3
                    && same_digest(*patch.base_installer_blake3, platform.target_installer_blake3)))
                return true;
        }
        return false;
    case 7:
        // Rule 7 applies only to a platform with an archive layer. It requires a non-empty
        // representation and recompression and non-zero sizes, and allows no patch from the target
        // version or from a tar equal to the target tar.
        if (auto const& tar = platform.tar_layer) {
            if (tar->representation.empty() || tar->recompression.empty() || tar->target_tar_size == 0)
                return true;
            for (auto const& [base, patch] : tar->patches)
                if (base == platform.target_version || patch.base_tar_size == 0 || patch.base_installer_size == 0
                    || same_digest(patch.base_tar_blake3, tar->target_tar_blake3))
                    return true;
        }
        return false;
    case 8:
        // Rule 8: a compressed copy, when present, needs a non-zero size and a URL.
        return platform.compressed_full
            && (platform.compressed_full->size == 0 || platform.compressed_full->url.empty());
    }
    return false;
}

} // namespace

// Rules form the outer loop, so the lowest rule that any platform breaks is reported: if platform
// A breaks rule 6 and platform B breaks rule 3, the result is 3. A layer with no platforms passes
// rules 2 to 8.
int first_broken_layer_rule(DeltaLayer const& layer, UpdateManifest const& manifest)
{
    if (layer.schema != 1 || layer.hash_algo != "blake3")
        return 1;
    for (int rule = 2; rule <= 8; ++rule)
        for (auto const& [key, platform] : layer.platforms)
            if (breaks_rule(rule, key, platform, manifest))
                return rule;
    return 0;
}

std::optional<DeltaLayer> usable_delta_layer(UpdateManifest const& manifest)
{
    if (!manifest.delta)
        return std::nullopt;
    // Unreadable and invalid layers are treated alike: neither is usable.
    auto layer = read_delta_layer(*manifest.delta);
    if (!layer || first_broken_layer_rule(*layer, manifest) != 0)
        return std::nullopt;
    return layer;
}

} // namespace tolvaren::updater::details
