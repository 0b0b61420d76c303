/*
 * Tests minisign key and signature decoding and file verification against signatures made by
 * minisign_sign, in both the prehashed and legacy forms. For each test the fixture creates a fresh
 * key pair and a 100000-byte installer in a temporary directory. The cases require verify_file to
 * fail after any change to the file, the trusted comment, the global signature, the signature or
 * the key id, or when a different key is used. They also require parse_signature_file to refuse
 * malformed signature files.
 */
#include "tools.h"
#include "updater/details/minisign.h"

#include "support/temp_dir.h"
#include "util/encoding.h"

#include <gtest/gtest.h>

namespace tolvaren::updater::details {
namespace {

using namespace tolvaren::updater::testing;

class MinisignTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SetUp runs before every test, so no test shares keys or files with another.
        keys = make_minisign_keys(dir.path());
        installer = dir / "installer";
        std::string bytes;
        // Deterministic bytes, each from 0 to 250. For example, i = 1 gives 7919 % 251 = 138.
        for (int i = 0; i < 100000; ++i)
            bytes += static_cast<char>((i * 7919) % 251);
        write_file(installer, bytes);
    }

    // minisign_sign returns the signature file as base64, and this decodes it to plain text so
    // rows can edit it. Invalid base64 gives an empty string, which the parser refuses.
    std::string signature_text(std::string const& base64)
    {
        auto bytes = util::base64_decode(base64);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }

    tolvaren::testing::TempDir dir;
    MinisignKeys keys;
    std::filesystem::path installer;
};

TEST_F(MinisignTest, TheBuiltInKeyFormIs152Characters)
{
    // Surrounding whitespace is tolerated. Empty or non-base64 input is refused.
    EXPECT_EQ(keys.public_key_base64.size(), 152u);
    EXPECT_TRUE(decode_public_key(keys.public_key_base64));
    EXPECT_TRUE(decode_public_key("  " + keys.public_key_base64 + "\n"));
    EXPECT_FALSE(decode_public_key(""));
    EXPECT_FALSE(decode_public_key("not base64"));
}

TEST_F(MinisignTest, VerifiesBothSignatureFormsOfTheRealTool)
{
    auto key = decode_public_key(keys.public_key_base64);
    ASSERT_TRUE(key);
    // The decoded algorithm must match the form that was asked for.
    for (auto form : { SignatureForm::Prehashed, SignatureForm::Legacy }) {
        SCOPED_TRACE(form == SignatureForm::Prehashed ? "prehashed" : "legacy");
        auto signature = decode_signature(minisign_sign(keys, installer, "delta-v1 app:x", form));
        ASSERT_TRUE(signature);
        EXPECT_EQ(signature->algorithm,
            form == SignatureForm::Prehashed ? MinisignAlgorithm::Prehashed : MinisignAlgorithm::Legacy);
        EXPECT_EQ(signature->trusted_comment, "delta-v1 app:x");
        EXPECT_TRUE(verify_file(*key, *signature, installer));
    }
}

TEST_F(MinisignTest, RefusesEveryTamperedPart)
{
    auto key = decode_public_key(keys.public_key_base64);
    ASSERT_TRUE(key);
    for (auto form : { SignatureForm::Prehashed, SignatureForm::Legacy }) {
        SCOPED_TRACE(form == SignatureForm::Prehashed ? "prehashed" : "legacy");
        auto base64 = minisign_sign(keys, installer, "delta-v1 original", form);
        auto text = signature_text(base64);
        auto good = decode_signature(base64);
        ASSERT_TRUE(good);
        ASSERT_TRUE(verify_file(*key, *good, installer));

        // One byte of the installer changed.
        auto bytes = tolvaren::testing::read_file(installer);
        auto changed = bytes;
        // Flipping one bit in the middle of the file is enough to fail.
        changed[bytes.size() / 2] ^= 0x01;
        write_file(dir / "changed", changed);
        EXPECT_FALSE(verify_file(*key, *good, dir / "changed"));
        // One byte more or less.
        write_file(dir / "longer", bytes + "x");
        EXPECT_FALSE(verify_file(*key, *good, dir / "longer"));
        write_file(dir / "shorter", bytes.substr(0, bytes.size() - 1));
        EXPECT_FALSE(verify_file(*key, *good, dir / "shorter"));

        // The trusted comment changed in the signature file.
        auto comment_at = text.find("delta-v1 original");
        ASSERT_NE(comment_at, std::string::npos);
        auto edited = text;
        // 17 is the length of "delta-v1 original". The replacement has the same length, so the
        // file still parses, and only the global signature, which covers the trusted comment, can
        // catch it.
        edited.replace(comment_at, 17, "delta-v1 0riginal");
        auto tampered = parse_signature_file(edited);
        ASSERT_TRUE(tampered);
        EXPECT_FALSE(verify_file(*key, *tampered, installer));

        // The global signature changed.
        auto global = *good;
        global.global_signature[10] ^= 0x40;
        EXPECT_FALSE(verify_file(*key, global, installer));

        // The signature itself changed.
        auto body = *good;
        body.signature[0] ^= 0x01;
        EXPECT_FALSE(verify_file(*key, body, installer));

        // The key id changed.
        auto key_id = *good;
        key_id.key_id[3] ^= 0x01;
        EXPECT_FALSE(verify_file(*key, key_id, installer));

        // Another key of the same tool.
        tolvaren::testing::TempDir other_dir;
        auto other = decode_public_key(make_minisign_keys(other_dir.path()).public_key_base64);
        ASSERT_TRUE(other);
        EXPECT_FALSE(verify_file(*other, *good, installer));
        // Copying the right key id onto the other key still fails, so the key bytes matter and not
        // only the id.
        auto same_id = *other;
        same_id.key_id = key->key_id;
        EXPECT_FALSE(verify_file(same_id, *good, installer));
    }
}

TEST_F(MinisignTest, RefusesMalformedSignatureFiles)
{
    auto text = signature_text(minisign_sign(keys, installer, "comment"));
    struct Row {
        std::string name;
        std::string text;
    };
    auto without_trusted_prefix = text;
    // The +1 skips the newline, and the replacement keeps all 17 characters of the prefix except
    // one.
    without_trusted_prefix.replace(without_trusted_prefix.find("\ntrusted comment: ") + 1, 17, "trusted-comment: ");
    auto unknown_algorithm = text;
    // The second line starts just after the first newline; its first two characters are
    // overwritten.
    auto second_line = unknown_algorithm.find('\n') + 1;
    unknown_algorithm.replace(second_line, 2, "RX"); // base64 of a different algorithm tag
    // "two lines" keeps the text up to and including the newline before the trusted comment.
    Row const rows[] = {
        { "empty", "" },
        { "two lines", text.substr(0, text.find("\ntrusted comment: ") + 1) },
        { "no trusted comment prefix", without_trusted_prefix },
        { "unknown algorithm", unknown_algorithm },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(parse_signature_file(row.text));
    }
    // "@@@@" is not base64, so decoding fails before any parsing.
    EXPECT_FALSE(decode_signature("@@@@"));
    // The unedited text parses, so each refusal above comes from its edit alone.
    EXPECT_TRUE(parse_signature_file(text));
}

} // namespace
} // namespace tolvaren::updater::details
