#include "tools.h"
#include "updater/details/digest.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tolvaren::updater::details {
namespace {

using namespace tolvaren::updater::testing;

TEST(Blake3, AgreesWithB3sumAcrossChunkAndBufferBoundaries)
{
    tolvaren::testing::TempDir dir;
    for (std::size_t size :
        { 0u, 1u, 1023u, 1024u, 1025u, 65536u, 256u << 10, (256u << 10) + 1u, (1u << 20) + 7u, 3u * (1u << 20) }) {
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

// How many descriptors opened for reading on the watched path were closed, from the events queued
// so far. The watch also takes the opens: the kernel merges an event into an identical one just
// before it, and an open always comes between two closes of reading descriptors.
int reading_descriptors_closed(int watch)
{
    int closed = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        auto got = ::read(watch, buffer, sizeof buffer);
        if (got <= 0)
            return closed;
        for (char const* at = buffer; at < buffer + got;) {
            auto const* event = reinterpret_cast<inotify_event const*>(at);
            if (event->mask & IN_CLOSE_NOWRITE)
                ++closed;
            at += sizeof(inotify_event) + event->len;
        }
    }
}

TEST(Blake3, APipeIsReadToItsEndAndADirectoryIsRefused)
{
    using namespace std::chrono_literals;
    tolvaren::testing::TempDir dir;
    std::string bytes((3u << 20) + 11u, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);
    auto fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int const watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    std::signal(SIGPIPE, SIG_IGN); // a reader that gives up early must fail the test, not end it
    std::size_t sent = 0;
    std::thread writer([&] {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        while (fd >= 0 && sent < bytes.size()) {
            auto n = ::write(fd, bytes.data() + sent, std::min<std::size_t>(bytes.size() - sent, 65536));
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        if (fd >= 0)
            ::close(fd);
    });
    auto hashing = std::async(std::launch::async, [&] { return blake3_file(fifo); });
    writer.join();
    // A reader that opens the path a second time waits in that open for a writer that has gone:
    // each round lets such a reader through to an empty stream, so that the fault fails the test
    // instead of hanging it. A reader still draining the pipe sees one more writer come and go.
    while (hashing.wait_for(50ms) != std::future_status::ready) {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }
    auto from_pipe = hashing.get();
    EXPECT_EQ(sent, bytes.size());
    ASSERT_TRUE(from_pipe);
    EXPECT_EQ(from_pipe->size, bytes.size());
    EXPECT_EQ(digest_text(from_pipe->blake3), digest_text(blake3(bytes)));
    // Bytes a first descriptor took would be lost to a second one; one open is the only safe count.
    EXPECT_EQ(reading_descriptors_closed(watch), 1);
    ::close(watch);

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
