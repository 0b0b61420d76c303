/*
 * Tests the update manifest reader. parse_update_manifest reads the top-level version, notes and
 * per-platform entries, and select_platform_entry picks one entry from a list of candidate keys.
 * The optional delta section is read by read_delta_layer, checked rule by rule by
 * first_broken_layer_rule, and gated as a whole by usable_delta_layer. Most cases start from one
 * valid example document and parse it into a util::json tree. They change one member found by a
 * key path, write the tree back to text, and parse it again as a manifest. This way each broken
 * rule is tried alone.
 */
#include "updater/details/manifest.h"

#include <functional>
#include <gtest/gtest.h>

namespace tolvaren::updater::details {
namespace {

namespace json = util::json;

// Each digest is 64 characters, the hex length of a 32-byte BLAKE3 digest. kTarget is used for
// target digests and kBase for base digests. kPatch is used for patch and compressed digests.
std::string const kTarget(64, 'a');
std::string const kBase(64, 'b');
std::string const kPatch(64, 'c');

// The example's delta entry for linux-x86_64 repeats the top-level version 0.2.0 and the full
// entry's signature "SIG". It offers one patch from 0.1.4 in both the installer and tar layers.
// Its base digests differ from its target digests, so the rows that set a base equal to the target
// are the only ones that make them match.
std::string manifest_text()
{
    return R"({"version":"0.2.0","notes":"n","pub_date":"2026-12-01T00:00:00Z",
"platforms":{"linux-x86_64":{"url":"https://h/i","signature":"SIG"}},
"delta":{"schema":1,"hash_algo":"blake3","platforms":{"linux-x86_64":{
 "target_version":"0.2.0","target_installer_blake3":")"
        + kTarget + R"(","target_installer_size":1000,"signature":"SIG",
 "patches":{"0.1.4":{"backend_id":"zstd","patch_url":"https://h/p","patch_blake3":")"
        + kPatch + R"(","patch_size":10,
   "base_installer_blake3":")"
        + kBase + R"(","base_installer_size":900}},
 "tar_layer":{"representation":"opaque-v1","recompression":"none","target_tar_blake3":")"
        + kTarget + R"(","target_tar_size":1000,
   "patches":{"0.1.4":{"backend_id":"zstd","patch_url":"https://h/t","patch_blake3":")"
        + kPatch + R"(","patch_size":10,
     "base_tar_blake3":")"
        + kBase + R"(","base_tar_size":900,"base_installer_blake3":")" + kBase + R"(","base_installer_size":900}}},
 "compressed_full":{"backend_id":"zstd","url":"https://h/c","blake3":")"
        + kPatch + R"(","size":500}}}}})";
}

// Walks to the member at `path` (object keys) and lets `edit` change its parent object.
void edit_at(json::Value& value, std::vector<std::string> const& path, std::function<void(json::Value&)> const& edit)
{
    // Each key selects a member of the current object. Because the inner loop does not stop, the
    // last member with that key wins. The value reached after the final key is what edit receives.
    json::Value* at = &value;
    for (auto const& key : path) {
        json::Value* next = nullptr;
        for (auto& member : at->members)
            if (member.key == key)
                next = &member.value;
        // ASSERT in a void helper returns from edit_at only. The edit is skipped, and the calling
        // test continues marked as failed.
        ASSERT_NE(next, nullptr) << key;
        at = next;
    }
    edit(*at);
}

// Replaces the first member with this key, or appends one if there is none. Because of this it
// never adds a second copy of a key.
void set_member(json::Value& object, std::string const& key, json::Value value)
{
    for (auto& member : object.members)
        if (member.key == key) {
            member.value = std::move(value);
            return;
        }
    object.members.push_back({ key, std::move(value) });
}

// Drops every member with this key, including duplicates. An absent key leaves the object
// unchanged.
void remove_member(json::Value& object, std::string const& key)
{
    std::erase_if(object.members, [&](json::Member const& member) { return member.key == key; });
}

// The round trip through json::write sends edited trees to the parser as text. A parse failure is
// recorded non-fatally, and a default manifest is returned so the caller can go on.
UpdateManifest parsed(json::Value const& document)
{
    auto manifest = parse_update_manifest(json::write(document));
    EXPECT_TRUE(manifest);
    return manifest.value_or(UpdateManifest {});
}

// Key paths from the document root. kEntry and the paths below it lead into the delta section's
// linux-x86_64 entry, not the top-level platforms entry of the same name.
std::vector<std::string> const kDelta = { "delta" };
std::vector<std::string> const kEntry = { "delta", "platforms", "linux-x86_64" };
std::vector<std::string> const kPatchAt = { "delta", "platforms", "linux-x86_64", "patches", "0.1.4" };
std::vector<std::string> const kTar = { "delta", "platforms", "linux-x86_64", "tar_layer" };
std::vector<std::string> const kTarPatch = { "delta", "platforms", "linux-x86_64", "tar_layer", "patches", "0.1.4" };
std::vector<std::string> const kCompressed = { "delta", "platforms", "linux-x86_64", "compressed_full" };

TEST(UpdateManifest, ReadsTheUpdaterPart)
{
    auto manifest = parse_update_manifest(manifest_text());
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->version, "0.2.0");
    EXPECT_EQ(manifest->notes, "n");
    ASSERT_EQ(manifest->platforms.size(), 1u);
    // Candidates are tried in order. The document has no "linux-x86_64-deb", so "linux-x86_64" is
    // chosen.
    auto selected = select_platform_entry(*manifest, { "linux-x86_64-deb", "linux-x86_64" });
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->first, "linux-x86_64");
    EXPECT_EQ(selected->second.url, "https://h/i");
    EXPECT_FALSE(select_platform_entry(*manifest, { "windows-x86_64" }));
}

TEST(UpdateManifest, RefusesUnreadableDocuments)
{
    struct Row {
        std::string name;
        std::string body;
    };
    // Every body here must be refused: not a JSON object, version or platforms missing, of the
    // wrong type or null, a duplicated top-level key, or notes that are not text.
    Row const rows[] = {
        { "not JSON", "<html>" },
        { "empty", "" },
        { "an array", "[]" },
        { "no version", R"({"platforms":{}})" },
        { "version a number", R"({"version":2,"platforms":{}})" },
        { "null version", R"({"version":null,"platforms":{}})" },
        { "no platforms", R"({"version":"0.2.0"})" },
        { "platforms an array", R"({"version":"0.2.0","platforms":[]})" },
        { "platforms null", R"({"version":"0.2.0","platforms":null})" },
        { "duplicate version", R"({"version":"0.2.0","version":"0.3.0","platforms":{}})" },
        { "notes not text", R"({"version":"0.2.0","notes":1,"platforms":{}})" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(parse_update_manifest(row.body));
    }
    // A null notes counts as absent and an unknown member is ignored. An empty platforms object is
    // accepted, and with no delta member the delta stays empty.
    auto ok = parse_update_manifest(R"({"version":"0.2.0","notes":null,"extra":[1],"platforms":{}})");
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->notes);
    EXPECT_FALSE(ok->delta);
}

// Other platforms' entries need only be JSON; the entry under the first platform key the document has
// must be readable, and a later key is not consulted when it is not.
TEST(UpdateManifest, OnlyTheSelectedEntryMustBeReadable)
{
    struct Row {
        std::string name;
        std::string platforms; // the value of `platforms`
        std::optional<std::string> selected_url; // nullopt: no entry is selected, the check fails
    };
    std::string const ours = R"("linux-x86_64":{"url":"https://h/ours","signature":"S"})";
    // Broken or duplicated entries under other keys are tolerated. For our keys, the first
    // candidate present in the document decides: a broken "linux-x86_64-deb" yields no selection
    // even though "linux-x86_64" is fine. A candidate absent from the document is skipped.
    Row const rows[] = {
        { "another entry without signature", "{" + ours + R"(,"windows-x86_64":{"url":"https://h/w"}})",
            "https://h/ours" },
        { "another entry without url", R"({"windows-x86_64":{"signature":"S"},)" + ours + "}", "https://h/ours" },
        { "another entry's url a number", "{" + ours + R"(,"windows-x86_64":{"url":1,"signature":"S"}})",
            "https://h/ours" },
        { "another entry null", "{" + ours + R"(,"windows-x86_64":null})", "https://h/ours" },
        { "another entry an array", "{" + ours + R"(,"windows-x86_64":["u","s"]})", "https://h/ours" },
        { "another entry with its signature twice",
            "{" + ours + R"(,"windows-x86_64":{"url":"u","signature":"a","signature":"b"}})", "https://h/ours" },
        { "another key given twice",
            "{" + ours + R"(,"w":{"url":"u","signature":"s"},"w":{"url":"v","signature":"t"}})", "https://h/ours" },
        { "our entry without signature", R"({"linux-x86_64":{"url":"u"}})", std::nullopt },
        { "our entry without url", R"({"linux-x86_64":{"signature":"s"}})", std::nullopt },
        { "our entry null", R"({"linux-x86_64":null,"windows-x86_64":{"url":"u","signature":"s"}})", std::nullopt },
        { "our key given twice", "{" + ours + "," + ours + "}", std::nullopt },
        { "our first key broken, the second fine", R"({"linux-x86_64-deb":{"url":"u"},)" + ours + "}", std::nullopt },
        { "our first key absent, the second fine beside a broken one", R"({"windows-x86_64":{},)" + ours + "}",
            "https://h/ours" },
        { "no entry of ours", R"({"windows-x86_64":{"url":"u","signature":"s"}})", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto manifest = parse_update_manifest(R"({"version":"0.2.0","platforms":)" + row.platforms + "}");
        // Parsing succeeds in every row, so entry problems surface only at selection.
        ASSERT_TRUE(manifest) << "a broken entry never makes the document unreadable";
        auto selected = select_platform_entry(*manifest, { "linux-x86_64-deb", "linux-x86_64" });
        ASSERT_EQ(selected.has_value(), row.selected_url.has_value());
        if (selected) {
            EXPECT_EQ(selected->first, "linux-x86_64");
            EXPECT_EQ(selected->second.url, *row.selected_url);
            // Every working row uses the entry built from ours, whose signature is "S".
            EXPECT_EQ(selected->second.signature, "S");
        }
    }
}

// A broken entry of another platform also leaves our delta layer usable, as long as no delta entry
// needs it.
TEST(UpdateManifest, ABrokenEntryOfAnotherPlatformKeepsOurDeltaLayer)
{
    auto document = json::parse(manifest_text());
    ASSERT_TRUE(document);
    // The appended Windows entry has a url but no signature, which makes it broken.
    edit_at(*document, { "platforms" }, [](json::Value& platforms) {
        platforms.members.push_back(
            { "windows-x86_64", json::Value::object({ { "url", json::Value::from_string("u") } }) });
    });
    auto manifest = parsed(*document);
    ASSERT_TRUE(select_platform_entry(manifest, { "linux-x86_64" }));
    // The delta checks compare the delta entry with the full entry under the same key, so only
    // linux-x86_64's full entry matters to them.
    EXPECT_TRUE(usable_delta_layer(manifest));
}

TEST(DeltaLayer, TheExampleIsValid)
{
    auto manifest = parse_update_manifest(manifest_text());
    ASSERT_TRUE(manifest && manifest->delta);
    auto layer = read_delta_layer(*manifest->delta);
    ASSERT_TRUE(layer);
    // Rule 0 means no rule is broken.
    EXPECT_EQ(first_broken_layer_rule(*layer, *manifest), 0);
    EXPECT_TRUE(usable_delta_layer(*manifest));
}

TEST(DeltaLayer, EachRuleMakesTheLayerInvalid)
{
    using Edit = std::function<void(json::Value&)>;
    struct Row {
        std::string name;
        std::vector<std::string> path;
        Edit edit;
        int rule; // 0: still valid; -1: the layer cannot be read at all
    };
    // The helpers build Edit closures that capture key and value by copy, so each row keeps its
    // own edit.
    auto set = [](std::string key, json::Value value) {
        return [key, value](json::Value& object) { set_member(object, key, value); };
    };
    auto remove = [](std::string key) { return [key](json::Value& object) { remove_member(object, key); }; };
    auto text = [](std::string value) { return json::Value::from_string(std::move(value)); };
    auto number = [](std::int64_t value) { return json::Value::from_integer(value); };
    // Rule numbers as these rows show them. 1: schema must be 1 and hash_algo exactly "blake3". 2:
    // each delta key needs a top-level entry. 3: target_version must equal the manifest version.
    // 4: the signature must equal the full entry's exactly. 5: every digest must be 64 hex
    // characters in either case. 6: installer patches. 7: the tar layer. 8: compressed_full. -1:
    // read_delta_layer itself fails, for example on a missing field, a negative size, a wrong type
    // or a duplicate key.
    Row const rows[] = {
        { "schema 2", kDelta, set("schema", number(2)), 1 },
        { "hash sha256", kDelta, set("hash_algo", text("sha256")), 1 },
        { "hash in capitals", kDelta, set("hash_algo", text("BLAKE3")), 1 },
        { "no full entry for the key", { "delta", "platforms" },
            [&](json::Value& platforms) { platforms.members[0].key = "windows-x86_64"; }, 2 },
        { "other target version", kEntry, set("target_version", text("0.2.1")), 3 },
        { "signature one character off", kEntry, set("signature", text("SIH")), 4 },
        { "short target digest", kEntry, set("target_installer_blake3", text(std::string(63, 'a'))), 5 },
        { "non-hex patch digest", kPatchAt, set("patch_blake3", text(std::string(63, 'a') + "g")), 5 },
        { "bad tar digest", kTar, set("target_tar_blake3", text("00")), 5 },
        { "bad compressed digest", kCompressed, set("blake3", text("")), 5 },
        { "upper-case digests pass", kEntry, set("target_installer_blake3", text(std::string(64, 'A'))), 0 },
        { "patch keyed by the target", { "delta", "platforms", "linux-x86_64", "patches" },
            [](json::Value& patches) { patches.members[0].key = "0.2.0"; }, 6 },
        { "only the base digest", kPatchAt, remove("base_installer_size"), 6 },
        { "only the base size", kPatchAt, remove("base_installer_blake3"), 6 },
        { "no base fields at all", kPatchAt,
            [](json::Value& patch) {
                // The base installer digest and size are valid together or both absent; one
                // without the other breaks rule 6. The "base equals target" row uses upper case,
                // so the comparison with the target ignores case.
                remove_member(patch, "base_installer_size");
                remove_member(patch, "base_installer_blake3");
            },
            0 },
        { "base size zero", kPatchAt, set("base_installer_size", number(0)), 6 },
        { "base equals target", kPatchAt, set("base_installer_blake3", text(std::string(64, 'A'))), 6 },
        { "empty representation", kTar, set("representation", text("")), 7 },
        { "empty recompression", kTar, set("recompression", text("")), 7 },
        { "tar size zero", kTar, set("target_tar_size", number(0)), 7 },
        { "tar patch keyed by the target", { "delta", "platforms", "linux-x86_64", "tar_layer", "patches" },
            [](json::Value& patches) { patches.members[0].key = "0.2.0"; }, 7 },
        { "tar base size zero", kTarPatch, set("base_tar_size", number(0)), 7 },
        { "tar base installer size zero", kTarPatch, set("base_installer_size", number(0)), 7 },
        { "tar base equals target", kTarPatch, set("base_tar_blake3", text(kTarget)), 7 },
        { "compressed size zero", kCompressed, set("size", number(0)), 8 },
        { "compressed url empty", kCompressed, set("url", text("")), 8 },
        { "compressed of another backend is still valid", kCompressed, set("backend_id", text("xz")), 0 },
        { "schema missing", kDelta, remove("schema"), -1 },
        { "patches missing", kEntry, remove("patches"), -1 },
        { "patch size negative", kPatchAt, set("patch_size", number(-1)), -1 },
        { "size as text", kEntry, set("target_installer_size", text("1000")), -1 },
        { "tar layer null is absent", kEntry, set("tar_layer", json::Value::null()), 0 },
        { "duplicate signature", kEntry,
            [](json::Value& entry) {
                // Pushed directly because set_member would replace the existing signature instead
                // of duplicating it.
                entry.members.push_back({ "signature", json::Value::from_string("SIG") });
            },
            -1 },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto document = json::parse(manifest_text());
        ASSERT_TRUE(document);
        edit_at(*document, row.path, row.edit);
        auto manifest = parsed(*document);
        // Every edit stays inside the delta section, so the delta member is always there to read.
        ASSERT_TRUE(manifest.delta);
        auto layer = read_delta_layer(*manifest.delta);
        if (row.rule < 0) {
            EXPECT_FALSE(layer);
            continue;
        }
        ASSERT_TRUE(layer);
        EXPECT_EQ(first_broken_layer_rule(*layer, manifest), row.rule);
        // usable_delta_layer yields a value exactly when no rule is broken.
        EXPECT_EQ(usable_delta_layer(manifest).has_value(), row.rule == 0);
    }
}

} // namespace
} // namespace tolvaren::updater::details
