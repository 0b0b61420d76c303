// The secret store layer and the remembered Key against a real Secret Service (gnome-keyring on a
// private bus).
#include "api/remembered_key.h"
#include "platform/secret_store.h"
#include "support/secret_service.h"
#include "util/text.h"

#include <gtest/gtest.h>

namespace tolvaren {
namespace {

using platform::SecretOutcome;
using testing::PrivateSecretService;

// Views the text's bytes without copying, in the byte span form that write_secret takes.
std::span<std::uint8_t const> bytes_of(std::string_view text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

class SecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test runs against the private Secret Service and starts from no stored item; Done
        // and NotFound both pass, and only Failed stops the test.
        ASSERT_TRUE(testing::use_private_secret_service());
        ASSERT_NE(platform::delete_secret(), SecretOutcome::Failed);
    }
    void TearDown() override
    {
        // A test that stops the keyring leaves it down, so it is restarted here to keep the next
        // SetUp from failing.
        auto& service = PrivateSecretService::instance();
        if (!service.running())
            service.start_keyring();
    }
};

TEST_F(SecretStoreTest, WritesReadsBackExactlyAndDeletes)
{
    struct Row {
        std::string_view name;
        std::string secret;
    };
    // The rows hold white space at both ends, UTF-8 text, 512 bytes, and bytes that contain a zero
    // and are not UTF-8; each must come back byte for byte.
    Row const rows[] = {
        { "plain", "sk-live-0123456789" },
        { "surrounding spaces are kept", "  spaced key \n" },
        { "Chinese as UTF-8", "密钥测试" },
        { "512 bytes", std::string(512, 'k') },
        { "bytes that are not UTF-8", std::string("\xff\xfe\x00k", 4) },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(platform::write_secret(bytes_of(row.secret)), SecretOutcome::Done);
        auto read = platform::read_secret();
        ASSERT_EQ(read.outcome, SecretOutcome::Done);
        EXPECT_EQ(read.secret.view(), row.secret);
        EXPECT_EQ(platform::delete_secret(), SecretOutcome::Done);
        // Each row ends with nothing stored, so the next row starts from an empty keyring again.
        EXPECT_EQ(platform::read_secret().outcome, SecretOutcome::NotFound);
    }
}

TEST_F(SecretStoreTest, AWriteReplacesTheEarlierItem)
{
    ASSERT_EQ(platform::write_secret(bytes_of("first")), SecretOutcome::Done);
    // A second write replaces the first item instead of adding another next to it.
    ASSERT_EQ(platform::write_secret(bytes_of("second")), SecretOutcome::Done);
    EXPECT_EQ(platform::read_secret().secret.view(), "second");
    EXPECT_EQ(platform::delete_secret(), SecretOutcome::Done);
    // One item only: after one deletion nothing is left.
    EXPECT_EQ(platform::delete_secret(), SecretOutcome::NotFound);
}

TEST_F(SecretStoreTest, TheKeyringHoldsTheItemUnderTheTargetAndUser)
{
    ASSERT_EQ(platform::write_secret(bytes_of("visible-to-secret-tool")), SecretOutcome::Done);
    std::string found;
    // secret_tool finds the item by its target and user attributes from outside the program; exit
    // status 0 means the item was found and its secret was written into found.
    EXPECT_EQ(PrivateSecretService::instance().secret_tool(
                  { "lookup", "target", "Tolvaren Client/login-key", "user", "Tolvaren" }, "", &found),
        0);
    EXPECT_EQ(found, "visible-to-secret-tool");
}

TEST_F(SecretStoreTest, AnItemOfAnotherProgramWithTheSameAttributesIsNeitherReadNorDeleted)
{
    auto& service = PrivateSecretService::instance();
    // The foreign item carries the same target and user attributes, so matching those two alone is
    // not enough for read_secret or delete_secret to take an item.
    ASSERT_EQ(
        service.secret_tool(
            { "store", "--label=other", "target", "Tolvaren Client/login-key", "user", "Tolvaren" }, "other-program"),
        0);
    EXPECT_EQ(platform::read_secret().outcome, SecretOutcome::NotFound);
    EXPECT_EQ(platform::delete_secret(), SecretOutcome::NotFound);
    std::string found;
    EXPECT_EQ(
        service.secret_tool({ "lookup", "target", "Tolvaren Client/login-key", "user", "Tolvaren" }, "", &found), 0);
    EXPECT_EQ(found, "other-program");
    // Clearing the foreign item lets the next test start with an empty keyring.
    EXPECT_EQ(service.secret_tool({ "clear", "target", "Tolvaren Client/login-key", "user", "Tolvaren" }), 0);
}

TEST_F(SecretStoreTest, EveryOperationFailsWhileTheServiceIsGone)
{
    ASSERT_EQ(platform::write_secret(bytes_of("kept")), SecretOutcome::Done);
    auto& service = PrivateSecretService::instance();
    // With the keyring stopped, each platform call reports Failed, and the api layer maps each
    // failure to its own message constant.
    service.stop_keyring();
    EXPECT_EQ(platform::write_secret(bytes_of("new")), SecretOutcome::Failed);
    EXPECT_EQ(platform::read_secret().outcome, SecretOutcome::Failed);
    EXPECT_EQ(platform::delete_secret(), SecretOutcome::Failed);
    EXPECT_EQ(api::save_key("new").error().text, api::kSaveKeyFailedText);
    EXPECT_EQ(api::read_saved_key().error().text, api::kReadKeyFailedText);
    EXPECT_EQ(api::delete_saved_key().error().text, api::kDeleteKeyFailedText);
    // start_keyring must succeed here, or the rest of the test would read from a service that is
    // still down.
    ASSERT_TRUE(service.start_keyring());
    // The keyring file survived: the Key stored before is still there.
    EXPECT_EQ(platform::read_secret().secret.view(), "kept");
}

TEST_F(SecretStoreTest, RememberedKeyOutcomes)
{
    // Nothing stored: no Key, and deleting is no error.
    auto none = api::read_saved_key();
    // Having nothing stored is a success holding an empty optional, not an error.
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_TRUE(api::delete_saved_key());

    // 512 bytes are stored and read back; 513 are refused and leave the stored Key alone.
    std::string longest(512, 'a');
    ASSERT_TRUE(api::save_key(longest));
    // Both 513 bytes and the empty key give the invalid message, and the 512-byte key stored
    // before is then still read back.
    EXPECT_EQ(api::save_key(std::string(513, 'b')).error().text, api::kSaveKeyInvalidText);
    EXPECT_EQ(api::save_key("").error().text, api::kSaveKeyInvalidText);
    auto read = api::read_saved_key();
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ((*read)->view(), longest);

    // Chinese characters are stored as their UTF-8 bytes, three a character.
    ASSERT_TRUE(api::save_key("钥匙"));
    auto chinese = platform::read_secret();
    EXPECT_EQ(chinese.secret.size(), 6u);
    EXPECT_EQ(chinese.secret.view(), "钥匙");

    // A blob written by someone else under the same item: empty, or not UTF-8 (a UTF-16 text).
    ASSERT_EQ(platform::write_secret({}), SecretOutcome::Done);
    EXPECT_EQ(api::read_saved_key().error().text, api::kReadKeyEmptyText);
    // The zero and 0xff bytes make this 8-byte blob fail UTF-8 validation, so reading it gives the
    // not-UTF-8 message.
    std::string utf16("k\0e\0y\0\xff\xfe", 8);
    ASSERT_EQ(platform::write_secret(bytes_of(utf16)), SecretOutcome::Done);
    EXPECT_EQ(api::read_saved_key().error().text, api::kReadKeyNotUtf8Text);
    // A failed read leaves the item in place.
    EXPECT_EQ(platform::read_secret().outcome, SecretOutcome::Done);
    EXPECT_TRUE(api::delete_saved_key());
}

TEST(Utf8, StrictValidation)
{
    struct Row {
        std::string bytes;
        bool valid;
    };
    Row const rows[] = {
        { "ascii", true },
        { "中文", true },
        { "\xf0\x9f\x94\x91", true }, // U+1F511
        { "\xc0\xaf", false }, // overlong "/"
        { "\xed\xa0\x80", false }, // a surrogate
        { "\xf4\x90\x80\x80", false }, // above U+10FFFF
        { "\xe4\xb8", false }, // cut short
        { "\x80", false },
    };
    // On failure the raw bytes of the row are streamed into the message to show which row failed.
    for (auto const& row : rows)
        EXPECT_EQ(util::is_valid_utf8(row.bytes), row.valid) << row.bytes;
}

} // namespace
} // namespace tolvaren
