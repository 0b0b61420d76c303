// The update manifest: the updater's part (version, notes, full-download entries) and the optional
// delta layer with its patches, archive layer and compressed copies, with the rules that make the
// layer unusable. Records are read strictly: a duplicate declared key, a missing required member or
// a member of the wrong type makes the record unreadable; undeclared keys are skipped; null is
// absent for an optional member. Of the full-download entries only the one this client selects has to
// be readable: a server that lists other platforms answers them all with one document, and a broken
// entry of one of them says nothing about ours.
#pragma once

#include "util/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvaren::updater::details {

template<typename T> using KeyedList = std::vector<std::pair<std::string, T>>; // object members in wire order

struct PlatformEntry {
    std::string url;
    std::string signature;
};

struct UpdateManifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    KeyedList<PlatformEntry> platforms; // the readable entries, in wire order
    std::vector<std::string> unreadable_platforms; // keys whose entry is unreadable or given twice
    std::optional<util::json::Value> delta; // read separately: a bad layer only costs the delta paths
};

struct Patch {
    std::string backend_id;
    std::string patch_url;
    std::string patch_blake3;
    std::uint64_t patch_size { 0 };
    std::optional<std::string> base_installer_blake3;
    std::optional<std::uint64_t> base_installer_size;
};

struct TarPatch {
    std::string backend_id;
    std::string patch_url;
    std::string patch_blake3;
    std::uint64_t patch_size { 0 };
    std::string base_tar_blake3;
    std::uint64_t base_tar_size { 0 };
    std::string base_installer_blake3;
    std::uint64_t base_installer_size { 0 };
};

struct TarLayer {
    std::string representation;
    std::string recompression;
    std::string target_tar_blake3;
    std::uint64_t target_tar_size { 0 };
    KeyedList<TarPatch> patches;
};

struct CompressedFull {
    std::string backend_id;
    std::string url;
    std::string blake3;
    std::uint64_t size { 0 };
};

struct DeltaPlatform {
    std::string target_version;
    std::string target_installer_blake3;
    std::uint64_t target_installer_size { 0 };
    std::string signature;
    KeyedList<Patch> patches;
    std::optional<TarLayer> tar_layer;
    std::optional<CompressedFull> compressed_full;
};

struct DeltaLayer {
    std::int64_t schema { 0 };
    std::string hash_algo;
    KeyedList<DeltaPlatform> platforms;
};

// nullopt: the body is not JSON, or not a readable manifest (no `version`, `platforms` not an
// object, ...). Unreadable full-download entries do not make it unreadable.
std::optional<UpdateManifest> parse_update_manifest(std::string_view body);

// The entry under the first platform key that has one; nullopt when none has, or when the entry
// under that key is unreadable (a later key is not consulted then: the server meant that entry).
std::optional<std::pair<std::string, PlatformEntry>> select_platform_entry(
    UpdateManifest const&, std::vector<std::string> const& platform_keys);

// The shape of the layer; nullopt when it cannot be read as a layer at all.
std::optional<DeltaLayer> read_delta_layer(util::json::Value const&);

// The number (1 to 8) of the first rule the layer breaks, or 0 when it is valid.
int first_broken_layer_rule(DeltaLayer const&, UpdateManifest const&);

// The layer when the manifest has one that can be read and is valid.
std::optional<DeltaLayer> usable_delta_layer(UpdateManifest const&);

template<typename T> T const* find_keyed(KeyedList<T> const& list, std::string_view key)
{
    for (auto const& [name, value] : list)
        if (name == key)
            return &value;
    return nullptr;
}

} // namespace tolvaren::updater::details
