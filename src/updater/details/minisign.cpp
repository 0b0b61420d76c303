/*
 * Reads minisign public-key and signature files and verifies signatures with OpenSSL's Ed25519.
 * The parsers split the text into lines and take the base64 payload from fixed line positions;
 * decode_public_key and decode_signature accept the same files wrapped once more in base64. verify
 * checks the key ids, then the signature over the message (or over its BLAKE2b-512 digest for the
 * prehashed form), and then the global signature, which binds the trusted comment to the
 * signature.
 */
#include "updater/details/minisign.h"

#include "updater/details/mapped_file.h"
#include "util/encoding.h"
#include "util/text.h"

#include <memory>
#include <openssl/evp.h>
#include <vector>

namespace tolvaren::updater::details {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Strips one trailing CR per line, and a final newline adds no empty line: "a\r\nb\n" gives {"a",
// "b"}. Empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view trim_ascii(std::string_view text)
{
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<std::string> decode_text(std::string_view base64_text)
{
    auto bytes = util::base64_decode(base64_text);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

bool ed25519_verify(
    MinisignPublicKey const& key, std::array<std::uint8_t, 64> const& signature, std::span<std::uint8_t const> message)
{
    // Ed25519 is used in OpenSSL's one-shot form: no digest is given to the init call, and the
    // whole message goes to a single EVP_DigestVerify.
    PKey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), EVP_PKEY_free);
    MdContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!pkey || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

bool verify_global(MinisignPublicKey const& key, MinisignSignature const& signature)
{
    // The global signature covers the 64 signature bytes followed by the trusted comment text as
    // stored, without its prefix.
    std::vector<std::uint8_t> bound(signature.signature.begin(), signature.signature.end());
    bound.insert(bound.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    return ed25519_verify(key, signature.global_signature, bound);
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<std::uint8_t const> message)
{
    std::array<std::uint8_t, 64> digest {};
    unsigned int length = 0;
    if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1
        || length != digest.size())
        return std::nullopt;
    return digest;
}

} // namespace

std::optional<MinisignPublicKey> parse_public_key_file(std::string_view file_text)
{
    auto lines = split_lines(file_text);
    if (lines.size() < 2)
        return std::nullopt;
    auto bytes = util::base64_decode(trim_ascii(lines[1]));
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return std::nullopt;
    MinisignPublicKey key;
    std::copy(bytes->begin() + 2, bytes->begin() + 10, key.key_id.begin());
    std::copy(bytes->begin() + 10, bytes->end(), key.key.begin());
    return key;
}

std::optional<MinisignPublicKey> decode_public_key(std::string_view base64_text)
{
    // Unlike the signature decoder, this one trims white space around the outer base64 first.
    auto text = decode_text(util::trim_white_space(base64_text));
    if (!text)
        return std::nullopt;
    return parse_public_key_file(*text);
}

std::optional<MinisignSignature> parse_signature_file(std::string_view file_text)
{
    auto lines = split_lines(file_text);
    if (lines.size() < 4)
        return std::nullopt;
    auto first = util::base64_decode(trim_ascii(lines[1]));
    if (!first || first->size() != 74 || !lines[2].starts_with(kTrustedPrefix))
        return std::nullopt;
    auto global = util::base64_decode(trim_ascii(lines[3]));
    if (!global || global->size() != 64)
        return std::nullopt;
    MinisignSignature signature;
    std::string_view algorithm(reinterpret_cast<char const*>(first->data()), 2);
    if (algorithm == "Ed")
        signature.algorithm = MinisignAlgorithm::Legacy;
    else if (algorithm == "ED")
        signature.algorithm = MinisignAlgorithm::Prehashed;
    else
        return std::nullopt;
    std::copy(first->begin() + 2, first->begin() + 10, signature.key_id.begin());
    std::copy(first->begin() + 10, first->end(), signature.signature.begin());
    // The trusted comment is kept exactly as written after the prefix, with only a trailing CR
    // removed, because the global signature covers those bytes.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    std::copy(global->begin(), global->end(), signature.global_signature.begin());
    return signature;
}

std::optional<MinisignSignature> decode_signature(std::string_view base64_text)
{
    auto text = decode_text(base64_text);
    if (!text)
        return std::nullopt;
    return parse_signature_file(*text);
}

bool verify(MinisignPublicKey const& key, MinisignSignature const& signature, std::span<std::uint8_t const> message)
{
    // A key-id mismatch is rejected before any cryptography runs.
    if (key.key_id != signature.key_id)
        return false;
    bool signed_ok = false;
    if (signature.algorithm == MinisignAlgorithm::Legacy) {
        signed_ok = ed25519_verify(key, signature.signature, message);
    } else {
        auto digest = blake2b512(message);
        signed_ok = digest && ed25519_verify(key, signature.signature, *digest);
    }
    // Both signatures must hold, so a valid message signature with an altered trusted comment
    // still fails.
    return signed_ok && verify_global(key, signature);
}

bool verify_file(MinisignPublicKey const& key, MinisignSignature const& signature, std::filesystem::path const& path)
{
    // A missing, non-regular or unmappable file fails; an empty file is verified as an empty
    // message.
    MappedFile file(path);
    if (!file.ok())
        return false;
    return verify(key, signature, file.bytes());
}

} // namespace tolvaren::updater::details
