// The desktop's secret store (the Secret Service, through libsecret): one item that remembers the
// account Key, with the attributes target "Tolvaren Client/login-key" and user "Tolvaren" under the
// client's own schema. The Key is kept there and nowhere else. Synchronous calls over D-Bus; any thread.
#pragma once

#include "util/wipe.h"

#include <cstdint>
#include <span>

namespace tolvaren::platform {

inline constexpr char SECRET_TARGET[] = "Tolvaren Client/login-key";
inline constexpr char SECRET_USER[] = "Tolvaren";

enum class SecretOutcome {
    Done, // written, deleted, or read into `secret`
    NotFound, // no item of the client's schema with these attributes
    Failed, // the store refused or could not be reached; its error is dropped
};

struct SecretRead {
    SecretOutcome outcome { SecretOutcome::Failed };
    util::SecretBuffer secret; // the stored bytes, exactly, when Done
};

// Replaces any earlier item. Done or Failed.
SecretOutcome write_secret(std::span<std::uint8_t const> secret);
// Done when an item was removed, NotFound when there was none, Failed otherwise.
SecretOutcome delete_secret();
SecretRead read_secret();

} // namespace tolvaren::platform
