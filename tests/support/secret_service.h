// A real Secret Service for tests: a private D-Bus session bus (without service activation, so
// nothing else is started on it) and gnome-keyring-daemon with an unlocked login keyring under a
// password of one line feed, all in a temporary folder. Started once per test process on first use; this
// process's session bus is pointed at it before anything in the process opens the bus.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvaren::testing {

class PrivateSecretService {
public:
    // Starts the bus and the keyring on first use. A failure to start fails the calling test.
    static PrivateSecretService& instance();
    bool running() const { return m_keyring_pid > 0; }

    // Stops the keyring daemon: until start_keyring, every secret-store call fails (nobody owns the
    // Secret Service name and the bus starts nothing). The bus stays.
    void stop_keyring();
    bool start_keyring();

    // Runs secret-tool against this bus; gives its exit status and fills `output` with its stdout.
    int secret_tool(
        std::initializer_list<std::string_view> args, std::string_view input = "", std::string* output = nullptr) const;

    std::filesystem::path const& folder() const { return m_folder; }
    std::string const& address() const { return m_address; }

    ~PrivateSecretService();

private:
    PrivateSecretService() = default;
    bool start();
    std::filesystem::path m_folder;
    std::string m_address;
    int m_bus_pid { -1 };
    int m_keyring_pid { -1 };
};

// The secret store layer against the private service: true when it is up (else the test has failed).
bool use_private_secret_service();

} // namespace tolvaren::testing
