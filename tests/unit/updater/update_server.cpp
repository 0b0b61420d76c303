#include "update_server.h"

#include "support/temp_dir.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tolvaren::updater::testing {

UpdateServer::UpdateServer(std::filesystem::path settings_file)
{
    int in_pipe[2], out_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // Each side closes the pipe ends it does not use; because the child does not hold the write
    // end of its own stdin, closing m_stdin here leaves no writer on that pipe.
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    // aiohttp reports every connection the client closes without a TLS close; the tests need none of it.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string python = "/usr/bin/python3";
    std::string script = std::string(TOLVAREN_SOURCE_DIR) + "/tests/service/update_fixture/serve.py";
    std::string cert_flag = "--cert-dir", cert_dir = TOLVAREN_DEV_CA_DIR;
    std::string settings_flag = "--settings", settings = settings_file.string();
    char* argv[] = { python.data(), script.data(), cert_flag.data(), cert_dir.data(), settings_flag.data(),
        settings.data(), nullptr };
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (spawned != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        return;
    }
    m_pid = pid;
    m_stdin = in_pipe[1];
    std::FILE* out = ::fdopen(out_pipe[0], "r");
    char line[256] = {};
    // Only the first line is read, and the digits after its first colon become the port; for
    // example "port:8443" gives 8443, and a line with no colon leaves the port at 0.
    if (out && std::fgets(line, sizeof line, out)) {
        std::string text(line);
        auto colon = text.find(':');
        if (colon != std::string::npos)
            m_port = std::stoi(text.substr(colon + 1));
    }
    // Closing the stream also closes out_pipe[0], so nothing the child writes later is read.
    if (out)
        std::fclose(out);
}

UpdateServer::~UpdateServer()
{
    if (m_stdin >= 0)
        ::close(m_stdin);
    if (m_pid > 0) {
        int status = 0;
        // Polls up to 50 times at 100 ms, about five seconds, before the forced kill and a
        // blocking wait that reaps the child.
        for (int i = 0; i < 50 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
            ::usleep(100000);
        if (::waitpid(m_pid, &status, WNOHANG) == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
    }
}

std::string dev_ca_pem()
{
    return tolvaren::testing::read_file(std::filesystem::path(TOLVAREN_DEV_CA_DIR) / "ca.pem");
}

} // namespace tolvaren::updater::testing
