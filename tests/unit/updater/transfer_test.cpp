// The connection limit on its own: a loopback listener that the kernel lets us connect to but that
// never accepts, so the TLS handshake is never answered. The request deadline is set far beyond the
// test's own time limit, so only the connection limit can end these transfers.
#include "updater/details/transfer.h"

#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvaren::updater::details {
namespace {

namespace fs = std::filesystem;

class SilentListener {
public:
    SilentListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 16) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SilentListener(SilentListener const&) = delete;
    SilentListener& operator=(SilentListener const&) = delete;
    unsigned port() const { return m_port; }

private:
    int m_fd { -1 };
    unsigned m_port { 0 };
};

TEST(TransferConnectLimit, AHandshakeThatNeverCompletesFailsAtTheConnectionLimit)
{
    SilentListener listener;
    ASSERT_NE(listener.port(), 0u);
    tolvaren::testing::TempDir dir;
    TransferSettings settings;
    settings.connect_timeout = std::chrono::milliseconds(300);
    settings.request_deadline = std::chrono::minutes(15);
    auto url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/downloads/tolvaren-client/latest.json";

    auto manifest = fetch_to_memory(url, "application/json", settings);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error(), TransferError::Network);

    auto file = download_to_file(url, "application/octet-stream", dir / "installer", settings);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), TransferError::Network);
    EXPECT_FALSE(fs::exists(dir / "installer"));
}

} // namespace
} // namespace tolvaren::updater::details
