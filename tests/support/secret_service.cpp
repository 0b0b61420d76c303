/*
 * Runs a private Secret Service for tests. A dbus-daemon listening on a socket in a fresh /tmp
 * folder becomes the process's session bus, and gnome-keyring-daemon runs on it with its home,
 * data and runtime dirs under the same folder. instance starts it once, on first use, and the
 * destructor stops both processes and deletes the folder at exit. stop_keyring and start_keyring
 * let a test take the keyring away and bring it back, each dropping libsecret's cached connection.
 * secret_tool runs the secret-tool command with the same bus and environment; spawn and
 * stop_process handle the child processes.
 */
#include "support/secret_service.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tolvaren::testing {

namespace {

// Starts `argv` with the given environment additions; stdin from `input`, stdout into `out_fd` (or
// /dev/null). The child dies with the test process.
int spawn(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> const& env,
    std::string_view input, int out_fd = -1)
{
    // Made before fork, so the child's stdin reads what the parent writes into the other end.
    int in_pipe[2];
    if (pipe(in_pipe) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // The child gets SIGTERM when its parent dies, so no daemon outlives the test process.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(in_pipe[0], STDIN_FILENO);
        close(in_pipe[0]);
        close(in_pipe[1]);
        int null_fd = open("/dev/null", O_WRONLY);
        // stdout goes to out_fd when given, otherwise to /dev/null; stderr always goes to
        // /dev/null.
        dup2(out_fd >= 0 ? out_fd : null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        // Set only in the child after fork, so the test process's own environment is untouched.
        for (auto const& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        // execvp searches PATH; when exec fails the child exits with 127, which secret_tool
        // reports as that status.
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in_pipe[0]);
    // All input is written at once and the write end closed, so the child sees end of input after
    // it; a failed write is ignored.
    if (!input.empty())
        (void)!write(in_pipe[1], input.data(), input.size());
    close(in_pipe[1]);
    return pid;
}

void stop_process(int& pid)
{
    // A pid of -1 from a failed spawn, or one already stopped, is skipped.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // Up to 100 polls of 20 ms, about 2 s, after SIGTERM; then SIGKILL and a blocking wait. pid
    // becomes -1 so a second call does nothing.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

template<typename Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

bool name_has_owner(char const* name)
{
    // GIO returns its shared session connection with a new reference, which is dropped right after
    // the call.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(bus);
    // Any error, including the 2000 ms timeout, counts as not owned.
    if (!reply)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

std::vector<std::pair<std::string, std::string>> keyring_env(
    std::filesystem::path const& folder, std::string const& address)
{
    // Used for both the keyring and secret-tool, so both see one bus and one set of keyring files.
    return {
        { "DBUS_SESSION_BUS_ADDRESS", address },
        { "HOME", (folder / "home").string() },
        { "XDG_DATA_HOME", (folder / "home" / "data").string() },
        { "XDG_RUNTIME_DIR", (folder / "run").string() },
    };
}

} // namespace

PrivateSecretService& PrivateSecretService::instance()
{
    // Destroyed at exit, which stops both daemons and removes the folder.
    static PrivateSecretService service;
    // A static initializer: start runs once per process, and after a failure each call adds
    // another test failure.
    static bool const started = service.start();
    if (!started)
        ADD_FAILURE() << "could not start the private Secret Service";
    return service;
}

bool PrivateSecretService::start()
{
    char pattern[] = "/tmp/tolvaren-secrets-XXXXXX";
    // mkdtemp fills in the XXXXXX in place and creates the folder with a unique name.
    if (!mkdtemp(pattern))
        return false;
    m_folder = pattern;
    std::filesystem::create_directories(m_folder / "home" / "data");
    std::filesystem::create_directories(m_folder / "run");
    // The XDG base directory rules require the runtime directory to be mode 0700.
    chmod((m_folder / "run").c_str(), 0700);
    auto socket = m_folder / "bus";
    {
        std::ofstream config(m_folder / "bus.conf");
        // A session bus that listens only on the socket in this folder, with EXTERNAL
        // authentication and a default policy allowing sends to, ownership of and eavesdropping on
        // any name.
        config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                  "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type><listen>unix:path="
               << socket.string()
               << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                  "<allow own=\"*\"/></policy></busconfig>\n";
    }
    // --nofork keeps the daemon itself as the spawned child, so stop_process signals the daemon.
    m_bus_pid = spawn(
        { "dbus-daemon", "--config-file=" + (m_folder / "bus.conf").string(), "--nofork", "--nopidfile" }, {}, "");
    // The bus counts as ready once its socket file appears, within 10 s.
    if (m_bus_pid <= 0 || !wait_until([&] { return std::filesystem::exists(socket); }))
        return false;
    m_address = "unix:path=" + socket.string();
    // Before anything in this process opens the session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
    // This first session-bus connection is the one the rest of the process shares.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        // The bus is stopped when the process ends; that must not end the process first.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_object_unref(bus);
    } else {
        return false;
    }
    return start_keyring();
}

bool PrivateSecretService::start_keyring()
{
    // The keyring takes all of its standard input as the password, the line feed included: this one
    // line feed unlocks the login keyring, creating it the first time.
    m_keyring_pid = spawn({ "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets" },
        keyring_env(m_folder, m_address), "\n");
    if (m_keyring_pid <= 0)
        return false;
    auto keyring = m_folder / "home" / "data" / "keyrings" / "login.keyring";
    // Ready once the secrets name is owned and login.keyring exists, which the unlock above
    // creates.
    bool up = wait_until([&] { return name_has_owner("org.freedesktop.secrets") && std::filesystem::exists(keyring); });
    // libsecret keeps its connection to the service; a restarted daemon needs a fresh one.
    secret_service_disconnect();
    return up;
}

void PrivateSecretService::stop_keyring()
{
    stop_process(m_keyring_pid);
    // Waits up to 10 s for the name to be released, so a later start_keyring waits for a new
    // owner; the result is not used.
    wait_until([] { return !name_has_owner("org.freedesktop.secrets"); });
    secret_service_disconnect();
}

int PrivateSecretService::secret_tool(
    std::initializer_list<std::string_view> args, std::string_view input, std::string* output) const
{
    std::vector<std::string> argv { "secret-tool" };
    for (auto arg : args)
        argv.emplace_back(arg);
    // The parent closes its copy of the write end after spawning, so the read loop ends when the
    // child exits.
    int out_pipe[2];
    if (pipe(out_pipe) != 0)
        return -1;
    int pid = spawn(argv, keyring_env(m_folder, m_address), input, out_pipe[1]);
    close(out_pipe[1]);
    std::string collected;
    char buffer[512];
    ssize_t got;
    // Output is drained before waitpid, so a child writing more than a pipe holds cannot block.
    while ((got = read(out_pipe[0], buffer, sizeof buffer)) > 0)
        collected.append(buffer, static_cast<std::size_t>(got));
    close(out_pipe[0]);
    int status = 0;
    // -1 when the child could not be spawned or waited for; output is then left as it was.
    if (pid <= 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    if (output)
        *output = std::move(collected);
    // A child ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PrivateSecretService::~PrivateSecretService()
{
    // The keyring is stopped before the bus it is connected to.
    stop_process(m_keyring_pid);
    stop_process(m_bus_pid);
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

bool use_private_secret_service()
{
    auto& service = PrivateSecretService::instance();
    // Without a running service the test gets a failure, and false tells it to stop.
    if (!service.running())
        ADD_FAILURE() << "the private Secret Service is not running";
    return service.running();
}

} // namespace tolvaren::testing
