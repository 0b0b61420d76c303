// The updater's BLAKE3 file hash and zstd patch application, each beside its reference tool on the
// same files in the same run.
//
// Method. A 64 MiB installer-like file (and a 512 MiB one for the hash) is written and read once so
// that it sits in the page cache; every timing then starts with the file cached, as an installer just
// downloaded is.
// - BLAKE3, process against process: the updater's blake3_file runs in a fresh process of its own
//   (tolvaren_blake3_file: the same sources, built without the core's other libraries) beside b3sum at the
//   same thread count (ours uses one): `b3sum --num-threads 1`, which maps the file as ours does, and
//   `b3sum --num-threads 1 --no-mmap`, which reads it through a buffer; the faster of the two is the
//   anchor. Each process is started directly with posix_spawn and waited for with wait4;
//   they take turns, kRounds runs each. Counted is the median of each process's processor time (user
//   + system, page faults included): on a shared machine its wall time also holds the time it waited
//   for a processor, which is shown beside it. All print the digest, which must agree. b3sum with all
//   its threads is shown for information (wall time).
//   Target: ours >= 0.9 x the anchor's throughput.
// - zstd patch: apply_zstd_patch in this process beside `zstd -d --patch-from` (a process, started
//   through the shell) producing the same installer; best of kRounds each. Shown, no target.
#include "support/temp_dir.h"
#include "updater/details/digest.h"
#include "updater/details/zstd_patch.h"

#include "common/measure.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tolvaren::updater::details;
using tolvaren::bench::Better;
using tolvaren::bench::Clock;

constexpr std::size_t kSize = 64u << 20;
constexpr std::size_t kLargeSize = 512u << 20;
constexpr int kRounds = 21;

void write_bytes(fs::path const& path, std::string const& bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Compressible but not trivial, like an installer: runs of repeated blocks among random ones.
std::string installer_bytes(unsigned seed, std::size_t size)
{
    std::string bytes(size, '\0');
    unsigned state = 42;
    for (std::size_t i = 0; i < size; i += 4) {
        state = state * 1664525u + 1013904223u;
        unsigned value = ((i >> 12) % 3 == 0) ? static_cast<unsigned>(i >> 12) : state;
        if ((i >> 20) % 7 == seed % 7 && (i & 0xfff) == 0)
            value ^= seed;
        std::memcpy(&bytes[i], &value, 4);
    }
    return bytes;
}

struct ProcessTime {
    double wall { -1 }; // negative when the process could not run or failed
    double cpu { 0 }; // user + system
};

// Runs `argv` with stdout into `output` (stderr discarded).
ProcessTime timed_run(std::vector<std::string> const& argv, fs::path const& output)
{
    std::vector<char*> args;
    for (auto const& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    auto const start = Clock::now();
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return {};
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    auto const wall = tolvaren::bench::seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    auto seconds = [](timeval const& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return { wall, seconds(usage.ru_utime) + seconds(usage.ru_stime) };
}

std::string first_word(fs::path const& path)
{
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

// Median processor and wall times of one command over the rounds.
struct Medians {
    double cpu { 0 };
    double wall { 0 };
};

struct HashTimes {
    Medians ours;
    Medians b3sum_mapped; // one thread
    Medians b3sum_read; // one thread, --no-mmap
    Medians b3sum_all; // all threads, mapped

    Medians const& anchor() const { return b3sum_mapped.cpu <= b3sum_read.cpu ? b3sum_mapped : b3sum_read; }
    char const* anchor_name() const
    {
        return b3sum_mapped.cpu <= b3sum_read.cpu ? "b3sum --num-threads 1" : "b3sum --num-threads 1 --no-mmap";
    }
};

// The four processes on `file`, taking turns; nullopt when one fails or the digests disagree.
std::optional<HashTimes> hash_processes(fs::path const& file, fs::path const& scratch)
{
    std::vector<std::vector<std::string>> const commands {
        { TOLVAREN_BLAKE3_TOOL, file.string() },
        { "b3sum", "--num-threads", "1", "--no-names", file.string() },
        { "b3sum", "--num-threads", "1", "--no-mmap", "--no-names", file.string() },
        { "b3sum", "--no-names", file.string() },
    };
    std::vector<std::vector<double>> cpu(commands.size()), wall(commands.size());
    std::vector<std::string> digests(commands.size());
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < commands.size(); ++i) {
            auto output = scratch / ("digest-" + std::to_string(i) + ".txt");
            auto took = timed_run(commands[i], output);
            if (took.wall < 0) {
                std::fprintf(stderr, "%s failed\n", commands[i][0].c_str());
                return std::nullopt;
            }
            cpu[i].push_back(took.cpu);
            wall[i].push_back(took.wall);
            digests[i] = first_word(output);
        }
    }
    for (auto const& digest : digests) {
        if (digest.size() != 64 || digest != digests[0]) {
            std::fprintf(stderr, "the digests of %s disagree\n", file.c_str());
            return std::nullopt;
        }
    }
    using tolvaren::bench::median;
    auto medians = [&](std::size_t i) { return Medians { median(cpu[i]), median(wall[i]) }; };
    return HashTimes { medians(0), medians(1), medians(2), medians(3) };
}

template<typename F> double best_seconds(F&& run)
{
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        run();
        best = std::min(best, tolvaren::bench::seconds_since(start));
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
    auto base = dir / "base", target = dir / "target", large = dir / "large", patch = dir / "patch", out = dir / "out";
    write_bytes(base, installer_bytes(1, kSize));
    write_bytes(target, installer_bytes(2, kSize));
    write_bytes(large, installer_bytes(3, kLargeSize));
    std::string q_base = "'" + base.string() + "'", q_target = "'" + target.string() + "'";
    std::string q_patch = "'" + patch.string() + "'", q_out = "'" + out.string() + "'";
    if (!shell("zstd -q -f --patch-from=" + q_base + " " + q_target + " -o " + q_patch + " 2>/dev/null"))
        return 1;
    // Every file into the page cache before any timing.
    for (auto const& file : { base, target, large, patch })
        (void)blake3_file(file);

    ZstdDecodeLimits limits { kSize, 1ull << 31 };
    double apply = best_seconds([&] {
        if (!apply_zstd_patch(base, patch, out, limits))
            std::exit(2);
    });
    double reference = best_seconds(
        [&] { shell("zstd -q -f -d --patch-from=" + q_base + " " + q_patch + " -o " + q_out + " 2>/dev/null"); });
    std::printf("patch application, 64 MiB installer, %.1f KiB patch: ours %.3f s, zstd -d --patch-from %.3f s\n",
        static_cast<double>(fs::file_size(patch)) / 1024, apply, reference);

    tolvaren::bench::Verdict verdict;
    std::vector<std::pair<fs::path, std::size_t>> hashed { { target, kSize }, { large, kLargeSize } };
    std::vector<HashTimes> times;
    for (auto const& [file, size] : hashed) {
        auto measured = hash_processes(file, dir.path());
        if (!measured)
            return 1;
        double mib = static_cast<double>(size) / (1 << 20);
        auto show = [](Medians const& m) { return std::to_string(int(1e3 * m.cpu + 0.5)) + " ms (wall " + std::to_string(int(1e3 * m.wall + 0.5)) + " ms)"; };
        std::printf("BLAKE3, %4.0f MiB, processor time of one process, median of %d: tolvaren_blake3_file %s, "
                    "b3sum --num-threads 1 %s, b3sum --num-threads 1 --no-mmap %s; b3sum with all threads (for "
                    "information) wall %.0f ms = %.0f MiB/s\n",
            mib, kRounds, show(measured->ours).c_str(), show(measured->b3sum_mapped).c_str(),
            show(measured->b3sum_read).c_str(), 1e3 * measured->b3sum_all.wall, mib / measured->b3sum_all.wall);
        times.push_back(*measured);
    }
    for (std::size_t i = 0; i < hashed.size(); ++i) {
        double mib = static_cast<double>(hashed[i].second) / (1 << 20);
        auto what = "BLAKE3 of " + std::to_string(hashed[i].second >> 20) + " MiB, fresh process, one thread";
        verdict.line(what.c_str(), mib / times[i].ours.cpu, times[i].anchor_name(), mib / times[i].anchor().cpu,
            "MiB/s of processor time", Better::Higher, 0.9);
    }
    verdict.info("zstd patch application, 64 MiB", apply, "zstd -d --patch-from", reference, "s");
    return verdict.met ? 0 : 2;
}
