// The update routes of the stand-in service on loopback TLS, run as a child process for one test.
#pragma once

#include <filesystem>
#include <string>

namespace tolvaren::updater::testing {

class UpdateServer {
public:
    // `settings_file` holds {"updates": {...}} and may be rewritten while the server runs.
    explicit UpdateServer(std::filesystem::path settings_file);
    ~UpdateServer();
    UpdateServer(UpdateServer const&) = delete;
    UpdateServer& operator=(UpdateServer const&) = delete;

    bool running() const { return m_port != 0; }
    std::string origin() const { return "https://localhost:" + std::to_string(m_port); }
    std::string manifest_url() const { return origin() + "/downloads/tolvaren-client/latest.json"; }
    int port() const { return m_port; }

private:
    int m_pid { -1 };
    int m_stdin { -1 };
    int m_port { 0 };
};

// The development CA that the server's certificate chains to.
std::string dev_ca_pem();

} // namespace tolvaren::updater::testing
