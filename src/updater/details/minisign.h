// Minisign public keys and signatures, and their verification with Ed25519: over the raw file
// (the legacy "Ed" form) or over its BLAKE2b-512 digest (the prehashed "ED" form), each with the
// global signature that binds the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvaren::updater::details {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    MinisignKeyId key_id {};
    std::array<std::uint8_t, 32> key {};
};

enum class MinisignAlgorithm { Legacy, Prehashed };

struct MinisignSignature {
    MinisignAlgorithm algorithm { MinisignAlgorithm::Prehashed };
    MinisignKeyId key_id {};
    std::array<std::uint8_t, 64> signature {};
    std::string trusted_comment; // after "trusted comment: ", without the line end
    std::array<std::uint8_t, 64> global_signature {};
};

// The text of a public-key file: an untrusted comment line and the key line.
std::optional<MinisignPublicKey> parse_public_key_file(std::string_view file_text);
// The base64 text of a whole public-key file (the form of the built-in key); surrounding white
// space is ignored.
std::optional<MinisignPublicKey> decode_public_key(std::string_view base64_text);

// The text of a signature file: untrusted comment, signature line, trusted comment, global signature.
std::optional<MinisignSignature> parse_signature_file(std::string_view file_text);
// The base64 text of a whole signature file (the form of the manifest's `signature`).
std::optional<MinisignSignature> decode_signature(std::string_view base64_text);

// True only when the key ids agree, the signature verifies over the bytes and the global
// signature verifies over the signature and the trusted comment.
bool verify(MinisignPublicKey const&, MinisignSignature const&, std::span<std::uint8_t const> message);
// The same over a file's bytes; false when the file cannot be read.
bool verify_file(MinisignPublicKey const&, MinisignSignature const&, std::filesystem::path const&);

} // namespace tolvaren::updater::details
