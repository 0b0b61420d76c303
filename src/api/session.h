// The signed-in session and the async read-write lock that holds it in the application state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tolvaren::api {

struct Session {
    std::string session_id;
    std::string masked_key;
    std::string owner_scope;
    std::array<std::uint8_t, 32> signing_key {};
    std::shared_ptr<std::array<std::uint8_t, 32> const> device_secret;
    std::int64_t expires_at { 0 };
};

class SessionLock {
public:
    SessionLock();
    ~SessionLock();
    SessionLock(SessionLock const&) = delete;
    SessionLock& operator=(SessionLock const&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tolvaren::api
