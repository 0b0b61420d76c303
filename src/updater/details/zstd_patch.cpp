#include "updater/details/zstd_patch.h"

#include "updater/details/mapped_file.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>
#include <zstd.h>

namespace tolvaren::updater::details {

namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
using DContext = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

enum class Frames { One, Many };

constexpr int kWindowLogMax = 31; // the largest window the format allows on 64-bit builds

bool decode(std::FILE* input, std::FILE* output, ZSTD_DCtx* context, Frames frames, ZstdDecodeLimits limits)
{
    std::vector<std::uint8_t> in_buffer(ZSTD_DStreamInSize());
    std::vector<std::uint8_t> out_buffer(ZSTD_DStreamOutSize());
    std::uint64_t written = 0;
    bool frame_done = false;
    bool any_input = false;
    struct Step {
        std::size_t result;   // ZSTD_decompressStream's hint: 0 once a frame is complete
        std::size_t produced; // bytes written by this step
    };
    // One call of the decoder: its output counted against the limits and written out; nullopt on any
    // failure.
    auto decode_step = [&](ZSTD_inBuffer& in) -> std::optional<Step> {
        ZSTD_outBuffer out { out_buffer.data(), out_buffer.size(), 0 };
        auto result = ZSTD_decompressStream(context, &out, &in);
        if (ZSTD_isError(result))
            return std::nullopt;
        written += out.pos;
        if (written > limits.expected_size || written > limits.size_bound)
            return std::nullopt;
        if (out.pos > 0 && std::fwrite(out_buffer.data(), 1, out.pos, output) != out.pos)
            return std::nullopt;
        return Step { result, out.pos };
    };
    while (true) {
        auto got = std::fread(in_buffer.data(), 1, in_buffer.size(), input);
        if (got == 0) {
            if (std::ferror(input))
                return false;
            break;
        }
        any_input = true;
        ZSTD_inBuffer in { in_buffer.data(), got, 0 };
        while (in.pos < in.size) {
            if (frame_done) {
                if (frames == Frames::One)
                    return false; // trailing data after the one frame
                frame_done = false;
            }
            auto step = decode_step(in);
            if (!step)
                return false;
            if (step->result == 0)
                frame_done = true;
        }
    }
    // Flush whatever the decoder still holds for a frame whose input has all been consumed.
    while (any_input && !frame_done) {
        ZSTD_inBuffer in { nullptr, 0, 0 };
        auto step = decode_step(in);
        if (!step)
            return false;
        if (step->result == 0)
            frame_done = true;
        else if (step->produced == 0)
            return false; // truncated: the decoder needs input that is not there
    }
    return any_input && frame_done && written == limits.expected_size && std::fflush(output) == 0;
}

bool run(std::filesystem::path const& input_path, std::filesystem::path const& output_path,
    std::span<std::uint8_t const> prefix, Frames frames, ZstdDecodeLimits limits)
{
    File input(std::fopen(input_path.c_str(), "rb"), std::fclose);
    File output(std::fopen(output_path.c_str(), "wb"), std::fclose);
    DContext context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!input || !output || !context)
        return false;
    // Patches against large bases use long windows; accept the largest the format allows.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kWindowLogMax)))
        return false;
    if (!prefix.empty() && ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), prefix.data(), prefix.size())))
        return false;
    bool ok = decode(input.get(), output.get(), context.get(), frames, limits);
    return std::fclose(output.release()) == 0 && ok;
}

} // namespace

bool apply_zstd_patch(std::filesystem::path const& base, std::filesystem::path const& patch,
    std::filesystem::path const& output, ZstdDecodeLimits limits)
{
    MappedFile reference(base);
    if (!reference.ok() || reference.bytes().empty())
        return false;
    return run(patch, output, reference.bytes(), Frames::One, limits);
}

bool decompress_zstd(std::filesystem::path const& input, std::filesystem::path const& output, ZstdDecodeLimits limits)
{
    return run(input, output, {}, Frames::Many, limits);
}

} // namespace tolvaren::updater::details
