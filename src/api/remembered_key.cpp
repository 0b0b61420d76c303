/*
 * Stores, removes and reads the remembered Key through the platform secret store, turning its
 * outcomes into Results that carry the header's messages.
 */
#include "api/remembered_key.h"

#include "api/login.h"
#include "platform/secret_store.h"
#include "util/text.h"

namespace tolvaren::api {

Result<void> save_key(std::string_view key)
{
    // Sizes are counted in bytes; a 513-byte Key fails here before the secret store is touched.
    if (key.empty() || key.size() > MAX_KEY_BYTES)
        return fail(kSaveKeyInvalidText);
    auto bytes = std::span(reinterpret_cast<std::uint8_t const*>(key.data()), key.size());
    if (platform::write_secret(bytes) != platform::SecretOutcome::Done)
        return fail(kSaveKeyFailedText);
    return {};
}

Result<void> delete_saved_key()
{
    // Only Failed is an error; NotFound counts as a successful removal.
    if (platform::delete_secret() == platform::SecretOutcome::Failed)
        return fail(kDeleteKeyFailedText);
    return {};
}

Result<std::optional<util::SecretBuffer>> read_saved_key()
{
    auto read = platform::read_secret();
    switch (read.outcome) {
    case platform::SecretOutcome::NotFound:
        return std::optional<util::SecretBuffer>();
    case platform::SecretOutcome::Failed:
        return fail(kReadKeyFailedText);
    case platform::SecretOutcome::Done:
        break;
    }
    // A Done read is still checked: an empty or non-UTF-8 secret is reported as an error rather
    // than returned.
    if (read.secret.empty())
        return fail(kReadKeyEmptyText);
    if (!util::is_valid_utf8(read.secret.view()))
        return fail(kReadKeyNotUtf8Text);
    return std::optional<util::SecretBuffer>(std::move(read.secret));
}

} // namespace tolvaren::api
