/*
 * Helpers that drive the real minisign and zstd command-line tools through a shell. run_tool
 * collects a command's standard output and turns a non-zero exit into nullopt, and shell_quote
 * makes paths and comments into single shell words. make_minisign_keys and minisign_sign leave
 * keys and signatures as files and return their base64 text. add_stand_in_updater installs an
 * updater holding the fresh public key and aimed at a loopback manifest, which
 * remove_stand_in_updater undoes.
 */
#include "tools.h"

#include "support/temp_dir.h"
#include "updater/updater.h"
#include "util/encoding.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>

namespace tolvaren::updater::testing {

std::optional<std::string> run_tool(std::string const& command)
{
    // The deleter closes the pipe if the function leaves early; on the normal path release() hands
    // it to the explicit pclose below so that the exit status can be checked.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        return std::nullopt;
    std::string output;
    char buffer[4096];
    while (auto got = std::fread(buffer, 1, sizeof buffer, pipe.get()))
        output.append(buffer, got);
    if (::pclose(pipe.release()) != 0)
        return std::nullopt;
    return output;
}

std::string shell_quote(std::string_view text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void write_file(std::filesystem::path const& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string base64_of(std::string_view bytes)
{
    return util::base64_encode(bytes);
}

MinisignKeys make_minisign_keys(std::filesystem::path const& folder)
{
    MinisignKeys keys { folder / "test.pub", folder / "test.key", {} };
    // minisign writes the key id in its comment line without leading zeros, so one key in sixteen
    // comes out shorter than the form a release key has; such keys are made again.
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::filesystem::remove(keys.public_key);
        std::filesystem::remove(keys.secret_key);
        auto made = run_tool("minisign -G -W -p " + shell_quote(keys.public_key.string()) + " -s "
            + shell_quote(keys.secret_key.string()) + " >/dev/null 2>&1");
        EXPECT_TRUE(made.has_value()) << "minisign -G failed";
        auto file = tolvaren::testing::read_file(keys.public_key);
        auto comment = std::string_view(file).substr(0, file.find('\n'));
        auto key_id = comment.substr(comment.rfind(' ') + 1);
        keys.public_key_base64 = base64_of(file);
        // A failed minisign run also ends the loop, leaving paths that may name no file; the
        // EXPECT above has already marked the test failed.
        if (!made || key_id.size() == 16)
            break;
    }
    return keys;
}

std::string minisign_sign(
    MinisignKeys const& keys, std::filesystem::path const& file, std::string_view trusted_comment, SignatureForm form)
{
    auto signature_path = file.string() + ".minisig";
    auto signed_ok = run_tool(std::string("minisign -S ") + (form == SignatureForm::Legacy ? "-l " : "") + "-s "
        + shell_quote(keys.secret_key.string()) + " -m " + shell_quote(file.string()) + " -x "
        + shell_quote(signature_path) + " -t " + shell_quote(trusted_comment) + " >/dev/null 2>&1 </dev/null");
    EXPECT_TRUE(signed_ok.has_value()) << "minisign -S failed";
    return base64_of(tolvaren::testing::read_file(signature_path));
}

MinisignKeys add_stand_in_updater(std::filesystem::path const& folder, int port)
{
    auto keys = make_minisign_keys(folder);
    add_updater(keys.public_key_base64);
    add_delta_update_extension(shell::DeltaUpdateSettings {});
    replace_update_endpoints_for_testing({ "https://localhost:" + std::to_string(port) + kStandInManifestPath });
    return keys;
}

void remove_stand_in_updater()
{
    // Clears the endpoints first and then the updater, the reverse of the order
    // add_stand_in_updater sets them up.
    replace_update_endpoints_for_testing({});
    add_updater(std::nullopt);
}

} // namespace tolvaren::updater::testing
