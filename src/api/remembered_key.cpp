#include "api/remembered_key.h"

#include "api/login.h"
#include "platform/secret_store.h"

namespace tolvaren::api {

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[at]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            ++at;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        if (at + length > bytes.size())
            return false;
        for (std::size_t i = 1; i < length; ++i) {
            auto next = static_cast<unsigned char>(bytes[at + i]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        at += length;
    }
    return true;
}

Result<void> save_key(std::string_view key)
{
    if (key.empty() || key.size() > MAX_KEY_BYTES)
        return fail(kSaveKeyInvalidText);
    auto bytes = std::span(reinterpret_cast<std::uint8_t const*>(key.data()), key.size());
    if (platform::write_secret(bytes) != platform::SecretOutcome::Done)
        return fail(kSaveKeyFailedText);
    return {};
}

Result<void> delete_saved_key()
{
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
    if (read.secret.empty())
        return fail(kReadKeyEmptyText);
    if (!is_valid_utf8(read.secret.view()))
        return fail(kReadKeyNotUtf8Text);
    return std::optional<util::SecretBuffer>(std::move(read.secret));
}

} // namespace tolvaren::api
