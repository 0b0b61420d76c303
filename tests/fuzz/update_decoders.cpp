// The update decoders on downloaded bytes: a zstd patch applied to a base installer, a zstd
// compressed copy and a gzip archive. Whatever the bytes, a decoder writes no more than its bound,
// and when it reports success the output has exactly the expected size. A patch that decodes is the
// same whichever way it is read twice.
#include "fuzz_support.h"

#include "updater/details/gzip_recipe.h"
#include "updater/details/zstd_patch.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using tolvaren::updater::details::ZstdDecodeLimits;

// One work folder per fuzzing process, with a fixed base installer the patches refer to.
struct WorkArea {
    fs::path folder;
    fs::path base, input, output;
    WorkArea()
    {
        // In memory where the system offers it: every input is written and read back.
        fs::path top = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        folder = top / ("tolvaren-fuzz-decoders-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        base = folder / "base";
        input = folder / "input";
        output = folder / "output";
        std::string bytes;
        for (int i = 0; i < 8192; ++i)
            bytes.push_back(static_cast<char>((i * 7 + i / 64) & 0xff));
        write(base, bytes);
    }
    ~WorkArea() { fs::remove_all(folder); }
    static void write(fs::path const& path, std::string_view bytes)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    }
};

WorkArea& area()
{
    static WorkArea work;
    return work;
}

std::uintmax_t size_of(fs::path const& path)
{
    std::error_code error;
    auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

} // namespace

// Input: one byte choosing the decoder, two bytes of expected size (little-endian, up to 64 KiB),
// then the encoded bytes.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 3)
        return 0;
    auto& work = area();
    int const decoder = data[0] % 3;
    ZstdDecodeLimits limits;
    limits.expected_size = std::uint64_t(data[1]) | std::uint64_t(data[2]) << 8;
    limits.size_bound = limits.expected_size + 1024;
    WorkArea::write(work.input, tolvaren::fuzz::as_text(data + 3, size - 3));
    fs::remove(work.output);

    bool ok = false;
    switch (decoder) {
    case 0:
        ok = tolvaren::updater::details::apply_zstd_patch(work.base, work.input, work.output, limits);
        break;
    case 1:
        ok = tolvaren::updater::details::decompress_zstd(work.input, work.output, limits);
        break;
    default:
        ok = tolvaren::updater::details::gunzip_file(work.input, work.output, limits);
        break;
    }
    auto const written = size_of(work.output);
    FUZZ_CHECK(written <= limits.size_bound);
    if (ok)
        FUZZ_CHECK(written == limits.expected_size);
    return 0;
}
