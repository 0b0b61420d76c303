// The transfer limits against a loopback listener that the kernel lets us connect to but that never
// accepts, so the TLS handshake is never answered.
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

// Each limit on its own: the other one is set far beyond the test's own time limit, so only the limit
// under test can end these transfers.
TEST(TransferLimits, AHandshakeThatNeverCompletesFailsAtEitherLimit)
{
    SilentListener listener;
    ASSERT_NE(listener.port(), 0u);
    tolvaren::testing::TempDir dir;
    struct Row {
        char const* what;
        std::chrono::milliseconds connect_timeout;
        std::chrono::milliseconds request_deadline;
    };
    Row const rows[] = {
        { "the connection limit", std::chrono::milliseconds(300), std::chrono::minutes(15) },
        { "the exchange limit, which the connection is part of", std::chrono::minutes(15),
            std::chrono::milliseconds(300) },
    };
    auto url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/downloads/tolvaren-client/latest.json";
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        TransferSettings settings;
        settings.connect_timeout = row.connect_timeout;
        settings.request_deadline = row.request_deadline;

        auto manifest = fetch_to_memory(url, "application/json", settings);
        ASSERT_FALSE(manifest);
        EXPECT_EQ(manifest.error(), TransferError::Network);

        auto file = download_to_file(url, "application/octet-stream", dir / "installer", settings);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error(), TransferError::Network);
        EXPECT_FALSE(fs::exists(dir / "installer"));
    }
}

} // namespace
} // namespace tolvaren::updater::details
