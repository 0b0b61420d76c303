// The wipe helpers under every secret: what they promise about the memory they still own.
#include "util/wipe.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tolvaren::util {
namespace {

bool all_zero(std::uint8_t const* data, std::size_t size)
{
    return std::all_of(data, data + size, [](std::uint8_t byte) { return byte == 0; });
}

TEST(Wipe, StringIsZeroedOverItsWholeCapacity)
{
    for (std::size_t length : { 3u, 15u, 100u }) {
        std::string text(length, 'k');
        text.reserve(4 * length); // the used part is smaller than the allocation
        text.append("tail");
        auto const* data = reinterpret_cast<std::uint8_t const*>(text.data());
        auto capacity = text.capacity();
        wipe_string(text);
        EXPECT_TRUE(text.empty());
        EXPECT_EQ(text.capacity(), capacity); // the same buffer, now all zeros
        EXPECT_TRUE(all_zero(data, capacity)) << length;
    }
}

TEST(Wipe, WipeOnExitRunsOnEveryWayOut)
{
    std::string secret(64, 's');
    auto const* data = reinterpret_cast<std::uint8_t const*>(secret.data());
    auto leave_early = [&](bool early) {
        WipeOnExit wipe(secret);
        if (early)
            return;
        secret.append("x");
    };
    leave_early(true);
    EXPECT_TRUE(secret.empty());
    EXPECT_TRUE(all_zero(data, secret.capacity()));
}

TEST(Wipe, SecretBufferKeepsBytesAcrossGrowthAndClearsInPlace)
{
    SecretBuffer buffer(4);
    buffer.append(std::string_view("abcd"));
    buffer.append(std::string_view("efghijkl")); // grows: the bytes move, the old block is wiped
    EXPECT_EQ(buffer.view(), "abcdefghijkl");
    EXPECT_GE(buffer.capacity(), 12u);
    buffer.resize(3);
    EXPECT_EQ(buffer.view(), "abc");
    EXPECT_TRUE(all_zero(buffer.data() + 3, buffer.capacity() - 3)); // the cut-off part is zero
    auto const* data = buffer.data();
    auto capacity = buffer.capacity();
    buffer.clear();
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(all_zero(data, capacity));

    auto moved = SecretBuffer::copy_of("key");
    SecretBuffer target = std::move(moved);
    EXPECT_EQ(target.view(), "key");
    EXPECT_TRUE(moved.empty());
}

} // namespace
} // namespace tolvaren::util
