// The caller's side of one realtime task: the bounded submission channel and the shutdown watch.
#pragma once

#include <memory>

namespace tolvaren::api {

struct RealtimeHandle {
    std::shared_ptr<void> commands;
    std::shared_ptr<void> shutdown;
};

} // namespace tolvaren::api
