/*
 * Builds the compiled-in context, with one updater endpoint on the build's update host and the key
 * text untouched; a key counts as configured only when trimming leaves something.
 */
#include "shell/config.h"

#include "tolvaren/build_settings.h"
#include "util/text.h"

namespace tolvaren::shell {

AppContext generate_context()
{
    AppContext context;
    context.updater.endpoints.push_back(
        "https://" + std::string(build::UPDATE_HOST) + "/downloads/tolvaren-client/latest.json");
    context.updater.pubkey = std::string(build::UPDATER_PUBKEY);
    return context;
}

bool updater_key_configured(std::string_view key_text) { return !util::trim_white_space(key_text).empty(); }

bool updater_key_configured() { return updater_key_configured(build::UPDATER_PUBKEY); }

} // namespace tolvaren::shell
