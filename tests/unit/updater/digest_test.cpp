#include "tools.h"
#include "updater/details/digest.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tolvaren::updater::details {
namespace {

using namespace tolvaren::updater::testing;

TEST(Blake3, AgreesWithB3sumAcrossChunkAndBufferBoundaries)
{
    tolvaren::testing::TempDir dir;
    for (std::size_t size : { 0u, 1u, 1023u, 1024u, 1025u, 65536u, 256u << 10, (256u << 10) + 1u, (1u << 20) + 7u,
             3u * (1u << 20) }) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
        auto path = dir / "input";
        write_file(path, bytes);
        auto expected = run_tool("b3sum --no-names " + shell_quote(path.string()));
        ASSERT_TRUE(expected);
        auto from_file = blake3_file(path);
        ASSERT_TRUE(from_file);
        EXPECT_EQ(from_file->size, size);
        EXPECT_EQ(digest_text(from_file->blake3) + "\n", *expected);
        EXPECT_EQ(digest_text(blake3(bytes)), digest_text(from_file->blake3));
    }
    EXPECT_FALSE(blake3_file(dir / "missing"));
}

TEST(Blake3, APipeIsReadToItsEndAndADirectoryIsRefused)
{
    tolvaren::testing::TempDir dir;
    std::string bytes((3u << 20) + 11u, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);
    auto fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::signal(SIGPIPE, SIG_IGN); // a reader that gives up early must fail the test, not end it
    std::thread writer([&] {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        for (std::size_t sent = 0; fd >= 0 && sent < bytes.size();) {
            auto n = ::write(fd, bytes.data() + sent, std::min<std::size_t>(bytes.size() - sent, 65536));
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        if (fd >= 0)
            ::close(fd);
    });
    auto from_pipe = blake3_file(fifo);
    writer.join();
    ASSERT_TRUE(from_pipe);
    EXPECT_EQ(from_pipe->size, bytes.size());
    EXPECT_EQ(digest_text(from_pipe->blake3), digest_text(blake3(bytes)));

    EXPECT_FALSE(blake3_file(dir.path()));
}

TEST(Blake3, DigestTextsParseInEitherCaseOnlyAt64Digits)
{
    auto lower = std::string(62, 'a') + "0f";
    auto upper = std::string(62, 'A') + "0F";
    ASSERT_TRUE(parse_digest(lower));
    ASSERT_TRUE(parse_digest(upper));
    EXPECT_EQ(*parse_digest(lower), *parse_digest(upper));
    EXPECT_EQ(digest_text(*parse_digest(upper)), lower);
    for (auto bad : { std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string() })
        EXPECT_FALSE(parse_digest(bad)) << bad;
}

} // namespace
} // namespace tolvaren::updater::details
