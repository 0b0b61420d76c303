// The installation paths against the update routes of the stand-in service over loopback TLS.
#include "platform/installer.h"
#include "tools.h"
#include "updater/details/digest.h"
#include "updater/updater.h"

#include "support/service.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The process environment, which start_install_child copies whole into the child's environment
// before adding its two variables.
extern char** environ;

namespace tolvaren::updater {
namespace {

namespace fs = std::filesystem;
namespace json = util::json;
using namespace tolvaren::updater::testing;
using tolvaren::testing::read_file;

// A "installer" that records the digest of its own bytes, so a test can see what was started.
std::string installer_script(std::string_view version, unsigned seed)
{
    // A shell script that runs b3sum on its own file, writes the digest to the path in
    // TOLVAREN_TEST_INSTALLER_MARK, and exits before reaching the filler. The 4000 comment lines
    // that follow give both versions bulk that is almost all shared, so a patch from one to the
    // other is much smaller than the file.
    std::string text = "#!/bin/sh\n# Tolvaren test installer " + std::string(version)
        + "\nb3sum --no-names \"$0\" > \"$TOLVAREN_TEST_INSTALLER_MARK\"\nexit 0\n";
    unsigned state = 12345;
    for (int line = 0; line < 4000; ++line) {
        text += "# ";
        for (int i = 0; i < 60; ++i) {
            // One linear congruential step; value keeps bits 16 and above of the new state.
            state = state * 1103515245u + 12345u;
            // The same filler for both versions except for every 500th line.
            unsigned value = (line % 500 == 0) ? (state >> 16) ^ seed : (state >> 16);
            // The low four bits of value pick one of the sixteen hex digits.
            text += "0123456789abcdef"[value & 15];
        }
        text += "\n";
    }
    return text;
}

// Sent by publish as the "faults" object under camel-case keys. Every flag defaults to false, so a
// Release without faults publishes a release with none.
struct Faults {
    bool corrupt_patch = false;
    bool missing_compressed = false;
    bool bad_signature = false;
    bool http_urls = false;
    bool redirect_to_http = false;
    bool no_content = false;
    bool status500 = false;
};

// One release as publish sends it to the service. The defaults are version 0.2.0 with a delta
// layer and a compressed copy, no archive layer, and lower-case digests. Tests change single
// fields with designated initializers and keep the rest.
struct Release {
    std::string version = "0.2.0";
    std::optional<std::string> notes;
    bool delta = true;
    std::string tar_layer; // empty: no archive path; else its representation
    bool compressed = true;
    bool legacy = false;
    bool upper_digests = false;
    // When set, sent as trustedComment. The tests use it for a plain comment or a hand-written
    // identity line; when unset, publish sends no such key.
    std::optional<std::string> trusted_comment;
    Faults faults;
};

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The keys come first because publish sends the secret key's path to the service.
        keys = make_minisign_keys(dir.path());
        old_installer = dir / "installer-0.1.4";
        new_installer = dir / "installer-0.2.0";
        write_file(old_installer, installer_script("0.1.4", 1));
        write_file(new_installer, installer_script("0.2.0", 2));
        server = tolvaren::testing::StandInService::start();
        // A fatal failure in SetUp keeps the test body from running, so no test runs without a
        // service.
        ASSERT_TRUE(server);
        publish(Release {});
    }

    // Replaces the service's settings with a single release. generation grows with each call, so
    // every release gets its own release-N work folder; the archive test reads the built files
    // back from the folder with the current number.
    void publish(Release const& release)
    {
        ++generation;
        json::Writer writer;
        writer.begin_object().key("updates").begin_object();
        writer.key("workDir").string((dir / ("release-" + std::to_string(generation))).string());
        writer.key("secretKey").string(keys.secret_key.string());
        writer.key("version").string(release.version);
        if (release.notes)
            writer.key("notes").string(*release.notes);
        writer.key("installer").string(new_installer.string());
        // 0.1.4 is the only base offered for patches, matching installed_version in config().
        writer.key("bases").begin_object().key("0.1.4").string(old_installer.string()).end_object();
        writer.key("delta").boolean(release.delta);
        // With no archive representation the key is sent as false instead of being left out.
        if (release.tar_layer.empty())
            writer.key("tarLayer").boolean(false);
        else
            writer.key("tarLayer").string(release.tar_layer);
        writer.key("compressed").boolean(release.compressed);
        writer.key("legacy").boolean(release.legacy);
        writer.key("upperDigests").boolean(release.upper_digests);
        if (release.trusted_comment)
            writer.key("trustedComment").string(*release.trusted_comment);
        auto const& f = release.faults;
        writer.key("faults")
            .begin_object()
            .key("corruptPatch")
            .boolean(f.corrupt_patch)
            .key("missingCompressed")
            .boolean(f.missing_compressed)
            .key("badSignature")
            .boolean(f.bad_signature)
            .key("httpUrls")
            .boolean(f.http_urls)
            .key("redirectToHttp")
            .boolean(f.redirect_to_http)
            .key("noContent")
            .boolean(f.no_content)
            .key("status500")
            .boolean(f.status500)
            .end_object();
        writer.end_object().end_object();
        server->control("POST", "/control/settings", writer.text());
    }

    // Settings aimed at this fixture's service, trusting only its CA, with 5 s to connect and 30 s
    // per request. launch stores the bytes of the installer it is handed and returns true instead
    // of running it. Tests therefore check started, not a process.
    ExtensionConfig config()
    {
        ExtensionConfig config;
        config.endpoints = { manifest_url() };
        config.pubkey = keys.public_key_base64;
        config.installed_version = "0.1.4";
        config.identifier = "com.tolvaren.client";
        config.plat = "linux-x86_64";
        config.platform_keys = { "linux-x86_64" };
        config.transfer.trust_pem = server->ca_pem();
        config.transfer.connect_timeout = std::chrono::seconds(5);
        config.transfer.request_deadline = std::chrono::seconds(30);
        config.cache_dir = dir / "cache";
        config.seed_dir = dir / "seed";
        // Captures this, so the returned settings must not outlive the fixture.
        config.launch = [this](fs::path const& installer) {
            started.push_back(read_file(installer));
            return true;
        };
        return config;
    }

    // Puts the 0.1.4 installer where the updater looks for its patch base. It overwrites because a
    // previous install leaves its verified installer at that path.
    void hold_base_in_cache()
    {
        fs::create_directories(dir / "cache");
        fs::copy_file(old_installer, dir / "cache" / "installer", fs::copy_options::overwrite_existing);
    }

    struct Outcome {
        Result<void> result;
        std::vector<json::Value> events;
    };

    // Runs install_update and keeps every event as parsed JSON. An ASSERT inside the lambda only
    // returns from the lambda: a malformed event records a failure, but the installation goes on.
    Outcome install(ExtensionConfig const& with, std::string expected = "0.2.0")
    {
        std::vector<json::Value> events;
        auto result = install_update(with, expected, [&](std::string text) {
            auto parsed = json::parse(text);
            ASSERT_TRUE(parsed) << text;
            events.push_back(std::move(*parsed));
        });
        return { std::move(result), std::move(events) };
    }

    // A missing key gives "<absent>" and a JSON null gives "null", so comparisons tell the two
    // apart from each other and from real text.
    static std::string text_of(json::Value const& event, std::string_view key)
    {
        auto const* member = event.find(key);
        if (!member)
            return "<absent>";
        return member->is_null() ? "null" : member->text;
    }

    // The event texts in order: phases by name, progress as "progress", finished with its source.
    static std::vector<std::string> sequence(std::vector<json::Value> const& events)
    {
        std::vector<std::string> names;
        for (auto const& event : events) {
            auto kind = text_of(event, "event");
            auto name = kind == "phase" ? text_of(event, "phase")
                : kind == "finished"    ? "finished:" + text_of(event, "source")
                                        : kind;
            if (name == "progress" && !names.empty() && names.back() == "progress")
                continue;
            names.push_back(name);
        }
        return names;
    }

    tolvaren::testing::TempDir dir;
    MinisignKeys keys;
    // Valid only after SetUp has started the service, since server is null until then.
    std::string origin() const { return "https://localhost:" + std::to_string(server->port()); }
    std::string manifest_url() const { return origin() + "/downloads/tolvaren-client/latest.json"; }

    fs::path old_installer, new_installer;
    int generation = 0;
    // Declared after dir, so the service is destroyed before the temporary folder it works in.
    std::unique_ptr<tolvaren::testing::StandInService> server;
    // The contents of each installer handed to launch, in order; tests that run several
    // installations clear it per row.
    std::vector<std::string> started;
};

TEST_F(InstallTest, TakesTheDirectDeltaWithAMatchingBase)
{
    hold_base_in_cache();
    auto outcome = install(config());
    ASSERT_TRUE(outcome.result) << outcome.result.error().text;
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], read_file(new_installer));
    // A direct-delta installation emits two checking phases and two finished events, the first
    // with a null source and the last naming the path taken.
    EXPECT_EQ(sequence(outcome.events),
        (std::vector<std::string> { "checking", "checking", "downloading", "progress", "reconstructing", "verifying",
            "installing", "finished:null", "finished:direct-delta" }));
    auto const& last = outcome.events.back();
    // The last event's savedBytes must equal fullSize − downloaded, with fullSize the new
    // installer's size. For example, a 252,000-byte installer reached with a 3,000-byte download
    // reports 249,000 saved.
    auto saved = json::parse_u64(text_of(last, "savedBytes"));
    auto downloaded = json::parse_u64(text_of(last, "downloaded"));
    auto full = json::parse_u64(text_of(last, "fullSize"));
    ASSERT_TRUE(saved && downloaded && full);
    EXPECT_GT(*saved, 0u);
    EXPECT_EQ(*full, fs::file_size(new_installer));
    EXPECT_EQ(*saved, *full - *downloaded);
    // The verified installer is kept as the base of the next update; the work area is gone.
    EXPECT_EQ(read_file(dir / "cache" / "installer"), read_file(new_installer));
    // The work folder is left in place, only emptied.
    EXPECT_TRUE(fs::is_empty(dir / "cache" / "work"));
}

TEST_F(InstallTest, KeepsInstallersAndWorkWhereTheStoreLocationsSay)
{
    // With both store locations set, bases and finished installers live in artifacts and work
    // happens in transactions, so the cache folder is never created.
    auto with = config();
    with.artifact_store = dir / "artifacts";
    with.transaction_store = dir / "transactions";
    // The base of the patch is looked for in the artifact store, not in the cache.
    fs::create_directories(dir / "artifacts");
    fs::copy_file(old_installer, dir / "artifacts" / "installer");
    auto outcome = install(with);
    ASSERT_TRUE(outcome.result) << outcome.result.error().text;
    ASSERT_FALSE(outcome.events.empty());
    EXPECT_EQ(sequence(outcome.events).back(), "finished:direct-delta");
    EXPECT_EQ(read_file(dir / "artifacts" / "installer"), read_file(new_installer));
    EXPECT_TRUE(fs::is_empty(dir / "transactions" / "work"));
    EXPECT_FALSE(fs::exists(dir / "cache"));
}

TEST_F(InstallTest, EveryPathInItsOrderWithFallThrough)
{
    struct Row {
        std::string name;
        Release release;
        enum class Base { None, Cache, Seed } base;
        std::string source;
    };
    // The expected source shows which path won. A corrupt patch falls through to the compressed
    // copy, and a missing compressed copy falls through to the full file. Without a delta layer,
    // with upper-case digests, with a plain trusted comment, or with an unknown identity tag, the
    // delta paths are skipped and the full installer is taken.
    Row const rows[] = {
        { "seeded base", {}, Row::Base::Seed, "direct-delta" },
        { "legacy signature", { .legacy = true }, Row::Base::Cache, "direct-delta" },
        { "archive path first", { .tar_layer = "opaque-v1" }, Row::Base::Cache, "tar-delta" },
        { "no base: compressed copy", {}, Row::Base::None, "compressed-full" },
        { "corrupt patch falls through to the compressed copy", { .faults = { .corrupt_patch = true } },
            Row::Base::Cache, "compressed-full" },
        { "corrupt archive patch falls through as well",
            { .tar_layer = "opaque-v1", .faults = { .corrupt_patch = true } }, Row::Base::Cache, "compressed-full" },
        { "missing compressed copy falls through to full",
            { .faults = { .corrupt_patch = true, .missing_compressed = true } }, Row::Base::Cache, "full" },
        { "no compressed copy, no base", { .compressed = false }, Row::Base::None, "full" },
        { "no delta layer", { .delta = false }, Row::Base::Cache, "full" },
        { "upper-case digests differ from the identity", { .upper_digests = true }, Row::Base::Cache, "full" },
        { "plain trusted comment: no delta", { .trusted_comment = "timestamp:1 file:installer" }, Row::Base::Cache,
            "full" },
        { "unknown identity protocol: no delta",
            { .trusted_comment = "delta-v2 app:com.tolvaren.client v:0.2.0 plat:linux-x86_64 rep:opaque-v1 b3:"
                    + std::string(64, 'a') + " sz:1 ts:1" },
            Row::Base::Cache, "full" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // A successful installation leaves the new installer as the cached base, so every row
        // starts without a base and places its own.
        fs::remove_all(dir / "cache");
        fs::remove_all(dir / "seed");
        if (row.base == Row::Base::Cache)
            hold_base_in_cache();
        if (row.base == Row::Base::Seed) {
            fs::create_directories(dir / "seed");
            // A seeded base is named installer.exe, unlike the cached one.
            fs::copy_file(old_installer, dir / "seed" / "installer.exe");
        }
        publish(row.release);
        // started collects across rows, so it is cleared before each installation to let the size
        // check below count only this one.
        started.clear();
        auto outcome = install(config());
        ASSERT_TRUE(outcome.result) << outcome.result.error().text;
        ASSERT_FALSE(outcome.events.empty());
        EXPECT_EQ(text_of(outcome.events.back(), "source"), row.source);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0], read_file(new_installer));
    }
}

// The application as real tar archives: the server makes both installers from them by the gzip
// recipe, and the archive path patches the tar and recompresses it into the same installer.
TEST_F(InstallTest, RebuildsATarGzInstallerFromItsPatchedArchive)
{
    // Both trees are archived with sorted names, zero mtime and owner, and numeric ids, so the
    // same tree always gives the same tar bytes. Each tree holds a bin script built from
    // installer_script and a VERSION file.
    for (auto [version, seed] : { std::pair { "0.1.4", 1u }, std::pair { "0.2.0", 2u } }) {
        auto tree = dir / ("app-" + std::string(version));
        fs::create_directories(tree / "bin");
        fs::create_directories(tree / "share");
        write_file(tree / "bin" / "tolvaren-client", installer_script(version, seed));
        write_file(tree / "share" / "VERSION", std::string(version) + "\n");
        ASSERT_TRUE(run_tool("tar --format=gnu --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf "
            + shell_quote(tree.string() + ".tar") + " -C " + shell_quote(tree.string()) + " ."));
    }
    // From here old_installer and new_installer name the tar archives, not shell scripts.
    old_installer = dir / "app-0.1.4.tar";
    new_installer = dir / "app-0.2.0.tar";
    struct Row {
        std::string name;
        Release release;
        enum class Base { Installer, Seed, ArchiveItself } base;
        std::uint64_t archive_limit;
        std::string source;
    };
    // Far above the size of either archive, so the limit never stops the archive path in the rows
    // that use it.
    auto const big = 8'589'934'592ull;
    Row const rows[] = {
        { "held installer", { .tar_layer = "app-tar-gz-v1" }, Row::Base::Installer, big, "tar-delta" },
        { "seeded installer", { .tar_layer = "app-tar-gz-v1" }, Row::Base::Seed, big, "tar-delta" },
        { "archive above the archive limit: the installer patch instead", { .tar_layer = "app-tar-gz-v1" },
            Row::Base::Installer, fs::file_size(new_installer) - 1, "direct-delta" },
        // A compressed copy of an installer that is gzip already is no smaller, so it is skipped too.
        { "a held archive is no installer base", { .tar_layer = "app-tar-gz-v1" }, Row::Base::ArchiveItself, big,
            "full" },
        { "corrupt patches fall through", { .tar_layer = "app-tar-gz-v1", .faults = { .corrupt_patch = true } },
            Row::Base::Installer, big, "full" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        publish(row.release);
        // The check makes the service build the release files. base-0.1.4 in the release folder is
        // the built 0.1.4 installer used as the base.
        ASSERT_TRUE(check_update(config())); // the server makes the release files
        auto release_dir = dir / ("release-" + std::to_string(generation));
        fs::remove_all(dir / "cache");
        fs::remove_all(dir / "seed");
        fs::create_directories(dir / "cache");
        fs::create_directories(dir / "seed");
        // ArchiveItself places the raw 0.1.4 tar as the base instead of its built installer.
        auto base = row.base == Row::Base::ArchiveItself ? old_installer : release_dir / "base-0.1.4";
        fs::copy_file(base, row.base == Row::Base::Seed ? dir / "seed" / "installer.exe" : dir / "cache" / "installer");
        started.clear();
        auto with = config();
        with.archive_size_limit = row.archive_limit;
        auto outcome = install(with);
        ASSERT_TRUE(outcome.result) << outcome.result.error().text;
        EXPECT_EQ(text_of(outcome.events.back(), "source"), row.source);
        ASSERT_EQ(started.size(), 1u);
        // The started installer must be the service's built installer byte for byte. Unpacking it
        // with gzip must give the new tar exactly, whichever path was taken.
        EXPECT_EQ(started[0], read_file(release_dir / "installer"));
        auto unpacked = run_tool("gzip -dc " + shell_quote((release_dir / "installer").string()));
        ASSERT_TRUE(unpacked);
        EXPECT_EQ(*unpacked, read_file(new_installer));
        if (row.source == "tar-delta") {
            EXPECT_EQ(sequence(outcome.events),
                (std::vector<std::string> { "checking", "checking", "downloading", "progress", "reconstructing",
                    "verifying", "installing", "finished:null", "finished:tar-delta" }));
        }
        EXPECT_TRUE(fs::is_empty(dir / "cache" / "work"));
    }

    // The same release signed as another archive form: the archive path is not used, the rest is.
    auto made = details::blake3_file(dir / ("release-" + std::to_string(generation)) / "installer");
    ASSERT_TRUE(made);
    publish({ .tar_layer = "app-tar-gz-v1",
        .trusted_comment = "delta-v1 app:com.tolvaren.client v:0.2.0 plat:linux-x86_64 rep:opaque-v1 b3:"
            + details::digest_text(made->blake3) + " sz:" + std::to_string(made->size) + " ts:1" });
    ASSERT_TRUE(check_update(config()));
    fs::remove_all(dir / "cache");
    fs::create_directories(dir / "cache");
    // This release has a new generation, so the base is copied from its own release folder.
    fs::copy_file(dir / ("release-" + std::to_string(generation)) / "base-0.1.4", dir / "cache" / "installer");
    auto outcome = install(config());
    ASSERT_TRUE(outcome.result) << outcome.result.error().text;
    EXPECT_EQ(text_of(outcome.events.back(), "source"), "direct-delta");
}

TEST_F(InstallTest, NeverStartsAnInstallerThatFailsItsChecks)
{
    struct Row {
        std::string name;
        Release release;
    };
    // A well-formed identity whose digest and size of 12 bytes name other bytes than the served
    // installer.
    auto const wrong_identity
        = std::string("delta-v1 app:com.tolvaren.client v:0.2.0 plat:linux-x86_64 rep:opaque-v1 b3:")
        + std::string(64, 'a') + " sz:12 ts:1";
    Row const rows[] = {
        { "signature over other bytes", { .faults = { .bad_signature = true } } },
        { "signature over other bytes, full path", { .delta = false, .faults = { .bad_signature = true } } },
        { "identity naming other bytes", { .trusted_comment = wrong_identity } },
        { "plain-HTTP URLs", { .faults = { .http_urls = true } } },
        { "redirect from HTTPS to HTTP", { .delta = false, .faults = { .redirect_to_http = true } } },
    };
    // Every row must fail with kInstallFailedText and must never call launch. The cached 0.1.4
    // base must stay untouched, so a refused installation does not replace it.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir / "cache");
        hold_base_in_cache();
        publish(row.release);
        started.clear();
        auto outcome = install(config());
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error().text, kInstallFailedText);
        EXPECT_TRUE(started.empty());
        // The base stays what it was.
        EXPECT_EQ(read_file(dir / "cache" / "installer"), read_file(old_installer));
    }
}

TEST_F(InstallTest, OffersOnlyNewerReleases)
{
    struct Row {
        std::string version;
        bool offered;
    };
    // 0.1.4-rc.1 counts as older than the installed 0.1.4 and is not offered, while 0.1.5-rc.1 is
    // newer and is offered.
    Row const rows[] = { { "0.1.3", false }, { "0.1.4", false }, { "0.1.4-rc.1", false }, { "0.1.5-rc.1", true },
        { "0.2.0", true } };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.version);
        publish({ .version = row.version });
        auto checked = check_update(config());
        ASSERT_TRUE(checked) << checked.error().text;
        EXPECT_EQ(checked->has_value(), row.offered);
        if (!row.offered) {
            started.clear();
            // Accepting a release that is not offered ends after one checking phase with
            // kWithdrawnText, and nothing is started.
            auto outcome = install(config(), row.version);
            ASSERT_FALSE(outcome.result);
            EXPECT_EQ(outcome.result.error().text, kWithdrawnText);
            EXPECT_EQ(sequence(outcome.events), (std::vector<std::string> { "checking", "finished:null" }));
            EXPECT_TRUE(started.empty());
        }
    }
}

TEST_F(InstallTest, CheckAnswersAndFailures)
{
    publish({ .notes = std::string(4001, 'n') });
    auto checked = check_update(config());
    ASSERT_TRUE(checked && *checked);
    // The 4001-character notes come back cut to 4000 characters. publishedAt is null because this
    // release sends no publish time.
    EXPECT_EQ(summary_json(*checked),
        R"({"currentVersion":"0.1.4","version":"0.2.0","notes":")" + std::string(4000, 'n')
            + R"(","publishedAt":null})");

    publish({ .faults = { .no_content = true } });
    checked = check_update(config());
    ASSERT_TRUE(checked);
    // An answer with no content is a successful check with nothing on offer, not a failure.
    EXPECT_FALSE(*checked);

    publish({ .faults = { .status500 = true } });
    checked = check_update(config());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, kCheckFailedText);

    publish({});
    auto wrong_platform = config();
    wrong_platform.platform_keys = { "windows-x86_64" };
    checked = check_update(wrong_platform);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, kCheckFailedText);

    auto plain_http = config();
    plain_http.endpoints
        = { "http://localhost:" + std::to_string(server->port()) + "/downloads/tolvaren-client/latest.json" };
    checked = check_update(plain_http);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, kCheckFailedText);

    auto untrusted = config();
    // The system CA bundle lacks the service's CA, so the TLS handshake fails and the check
    // reports kCheckFailedText.
    untrusted.transfer.trust_pem = read_file("/etc/ssl/certs/ca-certificates.crt");
    checked = check_update(untrusted);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, kCheckFailedText);

    // Both an empty key and one of only whitespace count as unconfigured. The installation then
    // fails before it emits any event.
    for (auto key : { "", "  \t\n" }) {
        auto unconfigured = config();
        unconfigured.pubkey = key;
        checked = check_update(unconfigured);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().text, kNotConfiguredText);
        auto outcome = install(unconfigured);
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error().text, kNotConfiguredText);
        EXPECT_TRUE(outcome.events.empty());
    }
}

// The manifest is read into memory only up to its own bound, far below the installers' limit: one
// just under it is read, one just over it fails the check.
TEST_F(InstallTest, TheManifestIsReadOnlyUpToItsBound)
{
    auto served = details::fetch_to_memory(manifest_url(), "application/json", config().transfer);
    ASSERT_TRUE(served);
    ASSERT_TRUE(served->body.starts_with("{")) << served->body;
    // Builds a body of exactly total bytes by putting a notes member first in the served manifest.
    // The leading { is swapped for {"notes":"…", and 'n's fill the gap. For example, with served
    // {"a":1} and total 30, head takes 10 bytes and rest takes 8, leaving 12 'n's.
    auto padded = [&](std::uint64_t total) {
        std::string head = R"({"notes":")";
        std::string rest = R"(",)" + served->body.substr(1);
        return head + std::string(total - head.size() - rest.size(), 'n') + rest;
    };
    struct Row {
        char const* what;
        std::uint64_t size;
        bool read;
    };
    Row const rows[] = {
        { "at the bound", details::kManifestSizeLimit, true },
        { "one byte over", details::kManifestSizeLimit + 1, false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        auto body = padded(row.size);
        ASSERT_EQ(body.size(), row.size);
        server->script(
            R"({"path":"/downloads/tolvaren-client/latest.json","status":200,"body":)" + json::quoted(body) + "}");
        auto checked = check_update(config());
        ASSERT_EQ(checked.has_value(), row.read);
        if (row.read) {
            ASSERT_TRUE(*checked);
            // The padded notes come back cut to RELEASE_NOTES_MAX_CHARS.
            EXPECT_EQ((*checked)->notes, std::string(RELEASE_NOTES_MAX_CHARS, 'n'));
        } else {
            EXPECT_EQ(checked.error().text, kCheckFailedText);
        }
    }
}

TEST_F(InstallTest, TheAcceptedVersionMustMatchByteForByte)
{
    hold_base_in_cache();
    // A leading v, a trailing space and another version all count as a change. Each ends after the
    // first checking phase, before anything is downloaded.
    for (auto expected : { "v0.2.0", "0.2.0 ", "0.2.1" }) {
        SCOPED_TRACE(expected);
        auto outcome = install(config(), expected);
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error().text, kVersionChangedText);
        EXPECT_EQ(sequence(outcome.events), (std::vector<std::string> { "checking" }));
        EXPECT_TRUE(started.empty());
    }
}

TEST_F(InstallTest, TransfersKeepTheirLimits)
{
    hold_base_in_cache();
    // The check builds the release files that the transfers below fetch.
    auto settings = config().transfer;
    // Files exist once the release has been made.
    ASSERT_TRUE(check_update(config()));
    auto url = [&](std::string path) { return origin() + "/downloads/tolvaren-client/" + path; };
    auto size = fs::file_size(new_installer);
    struct Row {
        std::string name;
        std::string url;
        std::uint64_t limit;
        std::optional<details::TransferError> error;
        bool body_started = false; // the refusal comes once the body has begun
    };
    // The service names redirect/4 as five redirects and redirect/5 as six, and six are refused. A
    // declared length one byte above the limit fails with TooLarge before the body begins. A body
    // longer than its declared length fails with TooLarge after it has begun.
    Row const rows[] = {
        { "plain", url("files/installer"), size, std::nullopt },
        { "five redirects", url("redirect/4/installer"), size, std::nullopt },
        { "six redirects", url("redirect/5/installer"), size, details::TransferError::TooManyRedirects },
        { "declared length above the limit", url("files/installer"), size - 1, details::TransferError::TooLarge },
        { "redirect to http", url("redirect-http/installer"), size, details::TransferError::NotHttps },
        { "http URL", "http://localhost:" + std::to_string(server->port()) + "/x", size,
            details::TransferError::NotHttps },
        { "missing file", url("files/nothing"), size, details::TransferError::Status },
        { "more bytes than declared", url("overlong/installer"), size, details::TransferError::TooLarge, true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        settings.size_limit = row.limit;
        // A file placed first shows what each failure does to the target. It stays when the
        // transfer never opened it and is gone once a refused body had begun; a successful
        // transfer replaces it.
        write_file(dir / "download", "left from before");
        std::uint64_t last_progress = 0;
        auto got = details::download_to_file(row.url, "application/octet-stream", dir / "download", settings,
            [&](std::uint64_t done, std::optional<std::uint64_t>) { last_progress = done; });
        ASSERT_EQ(got.has_value(), !row.error);
        if (row.error) {
            EXPECT_EQ(got.error(), *row.error);
            // A refused body is not kept; a file the transfer never opened is left alone.
            EXPECT_EQ(fs::exists(dir / "download"), !row.body_started);
        } else {
            EXPECT_EQ(*got, size);
            // The last progress report must equal the full size, so progress reaches the end of
            // the file.
            EXPECT_EQ(last_progress, size);
            EXPECT_EQ(read_file(dir / "download"), read_file(new_installer));
        }
    }
}

TEST_F(InstallTest, AStalledOrCutResponseFailsTheTransfer)
{
    ASSERT_TRUE(check_update(config()));
    auto settings = config().transfer;
    // The 800 ms deadline against a 20 s delay makes the deadline, not the answer, end the
    // request, and it reports Network.
    settings.request_deadline = std::chrono::milliseconds(800);
    server->script(R"({"path":"/downloads/tolvaren-client/files/installer","delayMs":20000})");
    auto started_at = std::chrono::steady_clock::now();
    auto stalled = details::download_to_file(
        origin() + "/downloads/tolvaren-client/files/installer", "application/octet-stream", dir / "d", settings);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), details::TransferError::Network);
    // The deadline ended it, not the server's answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started_at, std::chrono::milliseconds(10000));

    // A body cut off before its end is also reported as Network.
    server->script(R"({"path":"/downloads/tolvaren-client/files/installer","status":200,"body":"partial",)"
                   R"("contentType":"application/octet-stream","truncate":true})");
    auto cut = details::download_to_file(origin() + "/downloads/tolvaren-client/files/installer",
        "application/octet-stream", dir / "d", config().transfer);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), details::TransferError::Network);
}

TEST_F(InstallTest, EachExchangeOfARedirectChainHasTheWholeDeadline)
{
    ASSERT_TRUE(check_update(config())); // files exist once the release has been made
    auto settings = config().transfer;
    settings.request_deadline = std::chrono::seconds(6);
    // redirect/N is the path with N redirects still to come, so the chain from /2 ends at /0 with
    // the file.
    auto url = [&](int left) { return "/downloads/tolvaren-client/redirect/" + std::to_string(left) + "/installer"; };
    struct Row {
        char const* what;
        std::array<int, 3> delays_ms; // of the answers to redirect/2, /1 and /0
        bool ok;
    };
    Row const rows[] = {
        // 9 s for the chain, 3 s for each exchange: half the deadline is left for the connection.
        { "each exchange within the deadline, the chain beyond it", { 3000, 3000, 3000 }, true },
        { "one exchange beyond the deadline", { 0, 20000, 0 }, false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        // delays_ms[0] goes to redirect/2, [1] to /1 and [2] to /0; for example, left = 2 takes
        // index 0. A delay of 0 is not scripted at all.
        for (int left = 2; left >= 0; --left)
            if (int delay = row.delays_ms[2 - left]; delay > 0)
                server->script(R"({"path":")" + url(left) + R"(","delayMs":)" + std::to_string(delay) + "}");
        auto got = details::download_to_file(origin() + url(2), "application/octet-stream", dir / "chain", settings);
        ASSERT_EQ(got.has_value(), row.ok) << (got ? "" : "failed");
        if (row.ok)
            EXPECT_EQ(read_file(dir / "chain"), read_file(new_installer));
        else
            EXPECT_EQ(got.error(), details::TransferError::Network);
    }
}

// Run only as the child of the end-to-end test below: installs with the production launcher, which
// ends this process with exit code 0 once the installer has started.
TEST(UpdateEndToEndChild, DISABLED_RunInstall)
{
    // Set only by start_install_child, which also writes the JSON file it names.
    auto const* file = std::getenv("TOLVAREN_TEST_UPDATE_CHILD");
    ASSERT_NE(file, nullptr);
    auto document = json::parse(read_file(file));
    ASSERT_TRUE(document);
    ExtensionConfig config;
    config.endpoints = { document->find("endpoint")->text };
    config.pubkey = document->find("pubkey")->text;
    config.installed_version = "0.1.4";
    config.identifier = "com.tolvaren.client";
    config.plat = "linux-x86_64";
    config.platform_keys = { "linux-x86_64" };
    // The child has no fixture to ask for the CA, so it reads ca.pem from TOLVAREN_DEV_CA_DIR.
    config.transfer.trust_pem = read_file(fs::path(TOLVAREN_DEV_CA_DIR) / "ca.pem");
    config.cache_dir = document->find("cache")->text;
    config.launch = platform::start_installer_and_exit;
    auto outcome = install_update(config, "0.2.0", {});
    // std::_Exit bypasses GoogleTest's own exit, so the parent sees 3 for a successful result and
    // 4 for a failed one. The 0 the parent expects can only come from the launcher.
    std::_Exit(outcome ? 3 : 4); // reaching here means no installer was started
}

// Starts this test program as a child that runs UpdateEndToEndChild.DISABLED_RunInstall with the
// cache folder of `dir`; its installer, when started, writes its digest to `mark`.
pid_t start_install_child(
    fs::path const& dir, std::string const& endpoint, std::string const& pubkey, fs::path const& mark)
{
    auto child_settings = dir / "child.json";
    json::Writer writer;
    writer.begin_object()
        .key("endpoint")
        .string(endpoint)
        .key("pubkey")
        .string(pubkey)
        .key("cache")
        .string((dir / "cache").string())
        .end_object();
    write_file(child_settings, writer.text());

    // Runs this same test binary again, found through /proc/self/exe.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=UpdateEndToEndChild.DISABLED_RunInstall";
    std::string disabled = "--gtest_also_run_disabled_tests";
    // The filter runs only the child test, and the second flag lets that DISABLED_ test run at
    // all.
    char* argv[] = { self.data(), filter.data(), disabled.data(), nullptr };
    std::vector<std::string> environment_text;
    // The parent's whole environment is kept, and the two variables the child and its installer
    // read are added to it.
    for (char** entry = environ; *entry; ++entry)
        environment_text.emplace_back(*entry);
    environment_text.push_back("TOLVAREN_TEST_UPDATE_CHILD=" + child_settings.string());
    environment_text.push_back("TOLVAREN_TEST_INSTALLER_MARK=" + mark.string());
    std::vector<char*> environment;
    for (auto& entry : environment_text)
        environment.push_back(entry.data());
    environment.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environment.data()) != 0)
        return -1;
    return child;
}

TEST_F(InstallTest, EndToEndTheVerifiedInstallerRunsAndTheClientExitsZero)
{
    hold_base_in_cache();
    auto mark = dir / "installer-ran";
    pid_t child = start_install_child(dir.path(), manifest_url(), keys.public_key_base64, mark);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The installer runs detached; give it a moment to record what it ran with.
    for (int i = 0; i < 100 && (!fs::exists(mark) || fs::file_size(mark) == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto expected = details::blake3_file(new_installer);
    ASSERT_TRUE(expected);
    // b3sum --no-names prints the digest followed by a newline, and it must match the digest of
    // the 0.2.0 installer.
    EXPECT_EQ(read_file(mark), details::digest_text(expected->blake3) + "\n");
}

// An installation killed in the middle of its download leaves its work area behind; the next
// installation removes it, and with it whatever else under the work folder no running installation
// holds (a folder of an older client), but not the folder of an installation that is still running.
TEST_F(InstallTest, AnInstallationKilledMidTransferLeavesNothingOnceTheNextHasRun)
{
    auto work = dir / "cache" / "work";
    // Every file download stops after its first bytes until the gate opens.
    server->control("POST", "/control/settings", R"({"updateFileGate":{"afterBytes":4096,"open":false}})");
    pid_t child = start_install_child(dir.path(), manifest_url(), keys.public_key_base64, dir / "never-ran");
    ASSERT_GT(child, 0);
    // True once any regular file other than a .held lock file appears under the work folder.
    // Errors are ignored because the folder may not exist yet.
    auto downloading = [&] {
        std::error_code ignored;
        for (auto const& entry : fs::recursive_directory_iterator(work, ignored))
            if (entry.is_regular_file(ignored) && entry.path().filename() != ".held")
                return true;
        return false;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!downloading() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The result is taken before the kill and asserted only after waitpid. A failed assertion thus
    // cannot leave the child running or unreaped.
    bool was_downloading = downloading();
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(was_downloading) << "the first installation reached its download";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the first installation was killed, not ended";
    std::vector<std::string> cut;
    for (auto const& entry : fs::directory_iterator(work))
        cut.push_back(entry.path().filename().string());
    // The one entry is the killed installation's own work folder.
    ASSERT_EQ(cut.size(), 1u) << "the killed installation left its work area";

    // A running installation's folder, its lock held (here by the test), and an older client's folder.
    fs::create_directories(work / "running");
    // Holding an exclusive lock on running/.held marks that folder as an installation still
    // running, which the next installation must leave alone.
    int held = ::open((work / "running" / ".held").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    write_file(work / "running" / "installer.zst", "in the making");
    // A work folder with no lock, which the next installation removes together with the killed
    // one's.
    fs::create_directories(work / "0123456789abcdef");
    write_file(work / "0123456789abcdef" / "installer", "left by an older client");

    // Opens the gate so the next installation's downloads run to their end.
    server->control("POST", "/control/settings", R"({"updateFileGate":null})");
    auto outcome = install(config());
    ASSERT_TRUE(outcome.result) << outcome.result.error().text;
    ASSERT_EQ(started.size(), 1u);
    std::vector<std::string> left;
    for (auto const& entry : fs::directory_iterator(work))
        left.push_back(entry.path().filename().string());
    // Only the locked folder remains, with its file unchanged.
    EXPECT_EQ(left, std::vector<std::string> { "running" });
    EXPECT_EQ(read_file(work / "running" / "installer.zst"), "in the making");
    ::close(held);
}

} // namespace
} // namespace tolvaren::updater

namespace tolvaren::updater {
namespace {

// The started installer inherits none of the client's descriptors: only its standard streams, on
// /dev/null. The test holds what the client would (a listening socket, a connected pair, a file, a
// descriptor far up), none of them close-on-exec, as Asio's sockets are not.
TEST(InstallerStart, TheStartedProgramHoldsOnlyItsStandardStreamsOnDevNull)
{
    tolvaren::testing::TempDir dir;
    // Five descriptors are made here: a listening loopback socket, a connected socket pair, a
    // file, and a copy of the file at 250. The loop below confirms none is close-on-exec, so only
    // the start itself can keep them from the program.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int file = ::open((dir / "held").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    int far_up = ::dup2(file, 250);
    ASSERT_EQ(far_up, 250);
    for (int descriptor : { listener, pair[0], pair[1], file, far_up })
        ASSERT_EQ(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);

    // The program lists its own open descriptors with their targets before it opens anything itself
    // (listdir's own descriptor is closed again by the time each entry is read, so it drops out).
    auto listing = dir / "descriptors.json";
    // The Python program runs with -I so no environment or user site settings change it. It writes
    // its listing to a .part file and renames it into place, so the listing is only read once
    // complete.
    write_file(dir / "program",
        "#!/usr/bin/python3 -I\nimport json, os\nfound = {}\nfor name in os.listdir('/proc/self/fd'):\n"
        "    try:\n        found[name] = os.readlink('/proc/self/fd/' + name)\n"
        "    except OSError:\n        pass\n"
        "with open("
            + json::quoted(listing.string() + ".part") + ", 'w') as out:\n    json.dump(found, out)\nos.rename("
            + json::quoted(listing.string() + ".part") + ", " + json::quoted(listing.string()) + ")\n");
    auto child = platform::start_detached(dir / "program");
    ASSERT_TRUE(child);
    int status = 0;
    // start_detached returns the child's pid, which this process can still wait for.
    ASSERT_EQ(::waitpid(*child, &status, 0), *child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the program ran to its end";
    auto found = json::parse(read_file(listing));
    ASSERT_TRUE(found && found->is_object());
    std::map<std::string, std::string> descriptors;
    for (auto const& member : found->members)
        descriptors[member.key] = member.value.text;
    // Descriptors 0, 1 and 2 on /dev/null, and no other entry in the listing.
    std::map<std::string, std::string> const expected { { "0", "/dev/null" }, { "1", "/dev/null" },
        { "2", "/dev/null" } };
    EXPECT_EQ(descriptors, expected);
    for (int descriptor : { listener, pair[0], pair[1], file, far_up })
        ::close(descriptor);
}

} // namespace
} // namespace tolvaren::updater
