/*
 * Checks how update events are written as JSON and how the finished event is built from an install
 * report. Also checks how release notes are cut, that an absent summary is written as null, and
 * that install_update_work refuses a manifest whose delta entries disagree. Each check is a table
 * of rows compared against exact expected text, so key order and spelling are part of what is
 * tested.
 */
#include "updater/updater.h"

#include "util/encoding.h"

#include <gtest/gtest.h>

namespace tolvaren::updater {
namespace {

TEST(UpdateEvents, WriteEveryKeyWithNullForAbsentValues)
{
    using V = UpdateEvent::Variant;
    struct Row {
        UpdateEvent event;
        std::string json;
    };
    // Every key of a variant appears, with null where its value is unset. The largest 64-bit
    // unsigned value must come out as its full integer digits.
    Row const rows[] = {
        { { .variant = V::Phase, .phase = "checking" }, R"({"event":"phase","phase":"checking"})" },
        { { .variant = V::Progress, .downloaded = 10, .total = 100 },
            R"({"event":"progress","downloaded":10,"total":100})" },
        { { .variant = V::Progress, .downloaded = 10 }, R"({"event":"progress","downloaded":10,"total":null})" },
        { { .variant = V::Finished },
            R"({"event":"finished","source":null,"downloaded":null,"fullSize":null,"savedBytes":null})" },
        { { .variant = V::Finished,
              .downloaded = 18446744073709551615ull,
              .source = InstallSource::TarDelta,
              .fullSize = 1,
              .savedBytes = 0 },
            R"({"event":"finished","source":"tar-delta","downloaded":18446744073709551615,"fullSize":1,"savedBytes":0})" },
    };
    for (auto const& row : rows)
        EXPECT_EQ(update_event_json(row.event), row.json);
}

TEST(UpdateEvents, FinishedEventFromTheReport)
{
    struct Row {
        std::string name;
        details::InstallReport report;
        std::string json;
    };
    // savedBytes is fullSize minus downloaded: 1000 - 300 gives 700. A full_size of 0 reports
    // fullSize as the downloaded 1000 with savedBytes 0. Downloading 1200 of a 1000-byte installer
    // gives 0, not a negative saving. An empty report gives null for every field.
    Row const rows[] = {
        { "full", { .source = InstallSource::Full, .downloaded = 1000, .full_size = 0 },
            R"({"event":"finished","source":"full","downloaded":1000,"fullSize":1000,"savedBytes":0})" },
        { "direct delta", { .source = InstallSource::DirectDelta, .downloaded = 300, .full_size = 1000 },
            R"({"event":"finished","source":"direct-delta","downloaded":300,"fullSize":1000,"savedBytes":700})" },
        { "more downloaded than the installer",
            { .source = InstallSource::CompressedFull, .downloaded = 1200, .full_size = 1000 },
            R"({"event":"finished","source":"compressed-full","downloaded":1200,"fullSize":1000,"savedBytes":0})" },
        { "no statistics", {},
            R"({"event":"finished","source":null,"downloaded":null,"fullSize":null,"savedBytes":null})" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(update_event_json(finished_event(row.report)), row.json);
    }
}

TEST(UpdateSummary, NotesAreCutAtCharactersNotBytes)
{
    // 4000 copies of a three-byte UTF-8 character: 12000 bytes but only 4000 characters.
    std::string han;
    for (int i = 0; i < 4000; ++i)
        han += "\xe6\x9b\xb4"; // 更
    struct Row {
        std::string name;
        std::string notes;
        std::string expected;
    };
    // The cut keeps at most 4000 characters. 4001 ASCII characters lose one. 4000 three-byte
    // characters stay whole. Adding one four-byte character drops exactly that character, never
    // part of it.
    Row const rows[] = {
        { "4001 ASCII", std::string(4001, 'a'), std::string(4000, 'a') },
        { "4000 ASCII", std::string(4000, 'a'), std::string(4000, 'a') },
        { "4000 three-byte characters kept whole", han, han },
        { "4001 characters ending in a four-byte one", han + "\xf0\x9f\x98\x80", han },
        { "empty", "", "" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cut_notes(row.notes), row.expected);
    }
    EXPECT_EQ(summary_json(std::nullopt), "null");
}

TEST(Installation, DisagreeingDeltaEntriesRefuseTheInstallation)
{
    std::string const a(64, 'a');
    // Builds one delta entry for version 0.2.0, varying only the claimed installer size.
    auto entry = [&](std::string size) {
        return R"({"target_version":"0.2.0","target_installer_blake3":")" + a + R"(","target_installer_size":)" + size
            + R"(,"signature":"SIG","patches":{}})";
    };
    // Both platforms point at the same installer URL and signature, but their delta entries claim
    // sizes 1000 and 1001, so the manifest contradicts itself.
    auto text = R"({"version":"0.2.0","platforms":{"linux-x86_64-deb":{"url":"https://h/i","signature":"SIG"},
        "linux-x86_64":{"url":"https://h/i","signature":"SIG"}},
        "delta":{"schema":1,"hash_algo":"blake3","platforms":{"linux-x86_64-deb":)"
        + entry("1000") + R"(,"linux-x86_64":)" + entry("1001") + "}}}";
    auto manifest = details::parse_update_manifest(text);
    ASSERT_TRUE(manifest);
    details::AvailableUpdate update { "0.1.4", "0.2.0", std::nullopt, "linux-x86_64-deb", "https://h/i", "SIG",
        *manifest };
    ExtensionConfig config;
    // A well-formed key is needed to get this far; the refusal comes before any transfer.
    config.pubkey = util::base64_encode(
        "untrusted comment: minisign public key 0000000000000000\nRWQ" + std::string(53, 'A') + "\n");
    config.installed_version = "0.1.4";
    bool launched = false;
    // Records whether any installer was launched; the refusal must leave this false.
    config.launch = [&](auto const&) { return launched = true; };
    // Progress events are ignored here; only the error kind matters.
    auto result = details::install_update_work(update, config, [](auto const&) {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, details::InstallError::DisagreeingDelta);
    EXPECT_FALSE(launched);
}

} // namespace
} // namespace tolvaren::updater
