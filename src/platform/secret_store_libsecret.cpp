/*
 * Writes, looks up and clears the one login-key item through libsecret's synchronous password
 * calls, all matched by the same schema and the same two attributes. Each call frees its own
 * GError and turns the result into a SecretOutcome, so no error text leaves this file.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

namespace tolvaren::platform {

namespace {

// The schema name plays the part of the credential type: an item with the same attributes written
// under another schema (by another program) is neither read nor deleted.
SecretSchema const* login_key_schema()
{
    // Built once on the first call, so the returned pointer stays valid for the whole process; the
    // entry with a null name ends the attribute list.
    static SecretSchema const schema = {
        "com.tolvaren.client.LoginKey",
        SECRET_SCHEMA_NONE,
        {
            { "target", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "user", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

} // namespace

SecretOutcome write_secret(std::span<std::uint8_t const> secret)
{
    // libsecret copies the bytes into its own non-pageable memory, which it wipes when freed.
    SecretValue* value = secret_value_new(
        reinterpret_cast<gchar const*>(secret.data()), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    // Written to the default collection with the target as the item's label; the trailing nullptr
    // ends the variadic attribute pairs.
    gboolean stored = secret_password_store_binary_sync(login_key_schema(), SECRET_COLLECTION_DEFAULT, SECRET_TARGET,
        value, nullptr, &error, "target", SECRET_TARGET, "user", SECRET_USER, nullptr);
    secret_value_unref(value);
    if (error)
        g_error_free(error);
    return stored ? SecretOutcome::Done : SecretOutcome::Failed;
}

SecretOutcome delete_secret()
{
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(
        login_key_schema(), nullptr, &error, "target", SECRET_TARGET, "user", SECRET_USER, nullptr);
    // The error is checked before the return value: clear returns FALSE both when nothing matched
    // and when it failed, and only the error tells them apart.
    if (error) {
        g_error_free(error);
        return SecretOutcome::Failed;
    }
    return removed ? SecretOutcome::Done : SecretOutcome::NotFound;
}

SecretRead read_secret()
{
    SecretRead read;
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        login_key_schema(), nullptr, &error, "target", SECRET_TARGET, "user", SECRET_USER, nullptr);
    if (error) {
        g_error_free(error);
        read.outcome = SecretOutcome::Failed;
        return read;
    }
    if (!value) {
        read.outcome = SecretOutcome::NotFound;
        return read;
    }
    gsize length = 0;
    gchar const* bytes = secret_value_get(value, &length);
    // The buffer is made from the value's length first, and the bytes are appended only when there
    // are some, so an empty stored value still reads as Done.
    read.secret = util::SecretBuffer(length);
    if (bytes && length > 0)
        read.secret.append(std::string_view(bytes, length));
    secret_value_unref(value);
    read.outcome = SecretOutcome::Done;
    return read;
}

} // namespace tolvaren::platform
