// Starting an update's verified installer on this desktop: a detached process in a session of its
// own, which inherits nothing of the client but its standard streams, and those on /dev/null.
#pragma once

#include <filesystem>
#include <optional>
#include <sys/types.h>

namespace tolvaren::platform {

// Makes the file executable and starts it as a detached process in a session of its own, with its
// standard streams on /dev/null and no other descriptor of this process. Its process id, or nullopt
// when it could not be started.
std::optional<pid_t> start_detached(std::filesystem::path const& program);

// The production launcher of the updater: starts the installer as above and, once it has started,
// ends this process with exit code 0. False when it could not be started; it never returns otherwise.
bool start_installer_and_exit(std::filesystem::path const& installer);

} // namespace tolvaren::platform
