// Minisign signature and public-key files, as text and as the base64 of the whole file. An accepted
// file written back in the minisign format reads as the same key or signature, the base64 form reads
// as the file itself, the trusted comment is one line, and verification of any accepted signature
// ends in a verdict (false whenever the key ids differ).
#include "fuzz_support.h"

#include "updater/details/minisign.h"
#include "util/encoding.h"

#include <vector>

namespace {

namespace updater = tolvaren::updater::details;
using tolvaren::util::base64_encode;

template<typename... Parts> std::string joined_base64(Parts const&... parts)
{
    std::vector<std::uint8_t> bytes;
    (bytes.insert(bytes.end(), std::begin(parts), std::end(parts)), ...);
    return base64_encode(bytes);
}

bool same_key(updater::MinisignPublicKey const& a, updater::MinisignPublicKey const& b)
{
    return a.key_id == b.key_id && a.key == b.key;
}

bool same_signature(updater::MinisignSignature const& a, updater::MinisignSignature const& b)
{
    return a.algorithm == b.algorithm && a.key_id == b.key_id && a.signature == b.signature
        && a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = tolvaren::fuzz::as_text(data, size);
    auto const encoded = base64_encode(text);

    auto const key = updater::parse_public_key_file(text);
    auto const key_from_base64 = updater::decode_public_key(encoded);
    FUZZ_CHECK(key.has_value() == key_from_base64.has_value());
    if (key) {
        FUZZ_CHECK(same_key(*key, *key_from_base64));
        std::string_view const algorithm = "Ed";
        auto const written
            = "untrusted comment: minisign public key\n" + joined_base64(algorithm, key->key_id, key->key) + "\n";
        auto const again = updater::parse_public_key_file(written);
        FUZZ_CHECK(again && same_key(*again, *key));
    }

    auto const signature = updater::parse_signature_file(text);
    auto const signature_from_base64 = updater::decode_signature(encoded);
    FUZZ_CHECK(signature.has_value() == signature_from_base64.has_value());
    if (!signature)
        return 0;
    FUZZ_CHECK(same_signature(*signature, *signature_from_base64));
    FUZZ_CHECK(signature->trusted_comment.find('\n') == std::string::npos);
    std::string_view const algorithm = signature->algorithm == updater::MinisignAlgorithm::Legacy ? "Ed" : "ED";
    // CR LF line ends: a comment that itself ends in CR keeps it.
    auto const written = "untrusted comment: signature\r\n"
        + joined_base64(algorithm, signature->key_id, signature->signature) + "\r\ntrusted comment: "
        + signature->trusted_comment + "\r\n" + joined_base64(signature->global_signature) + "\r\n";
    auto const again = updater::parse_signature_file(written);
    FUZZ_CHECK(again && same_signature(*again, *signature));

    std::vector<std::uint8_t> const message(data, data + size);
    updater::MinisignPublicKey other;
    other.key_id = signature->key_id;
    other.key_id[0] ^= 1;
    FUZZ_CHECK(!updater::verify(other, *signature, message));
    if (key)
        (void)updater::verify(*key, *signature, message);
    return 0;
}
