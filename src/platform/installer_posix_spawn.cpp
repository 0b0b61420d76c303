#include "platform/installer.h"

#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>

extern char** environ;

namespace tolvaren::platform {

std::optional<pid_t> start_detached(std::filesystem::path const& program_path)
{
    if (::chmod(program_path.c_str(), 0700) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return std::nullopt;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::nullopt;
    }
    // Detached: a session of its own, no terminal, nothing inherited on the standard streams.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    bool prepared = true;
    for (int stream : { 0, 1, 2 })
        prepared = prepared
            && posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0)
                == 0;
    // Nothing else of ours either: Asio's sockets are not close-on-exec, and an installer that kept
    // the realtime connection or a pooled HTTPS connection open would hold them after we are gone.
    prepared = prepared && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    std::string program = program_path.string();
    char* argv[] = { program.data(), nullptr };
    pid_t child = 0;
    int started = prepared ? posix_spawn(&child, program.c_str(), &actions, &attributes, argv, environ) : -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (started != 0)
        return std::nullopt;
    return child;
}

bool start_installer_and_exit(std::filesystem::path const& installer)
{
    if (!start_detached(installer))
        return false;
    std::_Exit(0);
}

} // namespace tolvaren::platform
