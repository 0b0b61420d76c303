// BLAKE3 hashing and zstd patch application of the updater on a 64 MiB installer, measured in the
// same run against the reference tools (`b3sum`, `zstd -d --patch-from`) on the same files.
#include "support/temp_dir.h"
#include "updater/details/digest.h"
#include "updater/details/zstd_patch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace tolvaren::updater::details;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSize = 64u << 20;
constexpr int kRounds = 5;

void write_bytes(fs::path const& path, std::string const& bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Compressible but not trivial, like an installer: runs of repeated blocks among random ones.
std::string installer_bytes(unsigned seed)
{
    std::string bytes(kSize, '\0');
    unsigned state = 42;
    for (std::size_t i = 0; i < kSize; i += 4) {
        state = state * 1664525u + 1013904223u;
        unsigned value = ((i >> 12) % 3 == 0) ? static_cast<unsigned>(i >> 12) : state;
        if ((i >> 20) % 7 == seed % 7 && (i & 0xfff) == 0)
            value ^= seed;
        std::memcpy(&bytes[i], &value, 4);
    }
    return bytes;
}

template<typename F> double best_seconds(F&& run)
{
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

bool shell(std::string const& command)
{
    return std::system(command.c_str()) == 0;
}

} // namespace

int main()
{
    tolvaren::testing::TempDir dir;
    auto base = dir / "base", target = dir / "target", patch = dir / "patch", out = dir / "out";
    write_bytes(base, installer_bytes(1));
    write_bytes(target, installer_bytes(2));
    std::string q_base = "'" + base.string() + "'", q_target = "'" + target.string() + "'";
    std::string q_patch = "'" + patch.string() + "'", q_out = "'" + out.string() + "'";
    if (!shell("zstd -q -f --patch-from=" + q_base + " " + q_target + " -o " + q_patch + " 2>/dev/null"))
        return 1;
    // Warm the page cache for every file before any timing.
    (void)blake3_file(base);
    (void)blake3_file(target);
    (void)blake3_file(patch);

    double mib = static_cast<double>(kSize) / (1 << 20);
    double ours = best_seconds([&] { (void)blake3_file(target); });
    double tool = best_seconds([&] { shell("b3sum --no-names " + q_target + " >/dev/null"); });
    double tool_one = best_seconds([&] { shell("b3sum --num-threads 1 --no-names " + q_target + " >/dev/null"); });
    std::printf("BLAKE3, 64 MiB: ours %.0f MiB/s, b3sum %.0f MiB/s (threads), b3sum --num-threads 1 %.0f MiB/s\n",
        mib / ours, mib / tool, mib / tool_one);
    std::printf("BLAKE3 time ratio ours/b3sum: %.2f (threads), %.2f (one thread)\n", ours / tool, ours / tool_one);

    ZstdDecodeLimits limits { kSize, 1ull << 31 };
    double apply = best_seconds([&] {
        if (!apply_zstd_patch(base, patch, out, limits))
            std::exit(2);
    });
    double reference = best_seconds(
        [&] { shell("zstd -q -f -d --patch-from=" + q_base + " " + q_patch + " -o " + q_out + " 2>/dev/null"); });
    std::printf("patch application, 64 MiB installer, %.1f KiB patch: ours %.3f s, zstd -d --patch-from %.3f s\n",
        static_cast<double>(fs::file_size(patch)) / 1024, apply, reference);
    std::printf("patch time ratio ours/zstd: %.2f\n", apply / reference);
    return 0;
}
