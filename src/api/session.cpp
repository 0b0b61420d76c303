#include "api/session.h"

namespace tolvaren::api {

struct SessionLock::Impl {
    std::optional<std::shared_ptr<Session const>> session;
};

SessionLock::SessionLock()
    : m_impl(std::make_unique<Impl>())
{
}

SessionLock::~SessionLock() = default;

} // namespace tolvaren::api
