// Runs the real command-line tools (minisign, zstd, b3sum) that the release side uses, so that the
// client's readers are checked against their output rather than against our own writers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaren::updater::testing {

// Runs a shell command; its standard output, or nullopt when it exits non-zero.
std::optional<std::string> run_tool(std::string const& command);
std::string shell_quote(std::string_view text);
void write_file(std::filesystem::path const&, std::string_view bytes);
std::string base64_of(std::string_view bytes);

// A minisign key pair made with `minisign -G -W` in `folder`.
struct MinisignKeys {
    std::filesystem::path public_key;
    std::filesystem::path secret_key;
    std::string public_key_base64; // base64 of the whole public-key file, the built-in form
};
MinisignKeys make_minisign_keys(std::filesystem::path const& folder);

enum class SignatureForm { Prehashed, Legacy };
// The base64 text of the whole signature file that `minisign -S` writes for `file`.
std::string minisign_sign(MinisignKeys const&, std::filesystem::path const& file, std::string_view trusted_comment,
    SignatureForm = SignatureForm::Prehashed);

// The manifest path of the stand-in service's releases.
inline constexpr char kStandInManifestPath[] = "/downloads/tolvaren-client/latest.json";

// The updater as start-up adds it, with a key pair of its own made in `folder`, asking the stand-in
// service on `port` instead of the built-in host; `remove_stand_in_updater` takes it away again.
MinisignKeys add_stand_in_updater(std::filesystem::path const& folder, int port);
void remove_stand_in_updater();

} // namespace tolvaren::updater::testing
