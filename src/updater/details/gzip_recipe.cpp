/*
 * Decompresses a single-member gzip file into another file, holding the output to an expected
 * size, and compresses a file into gzip under a bound on the compressed size. Both stream through
 * 64 KiB buffers with zlib. drain counts each round's output against the bound before writing it.
 * inflate_member accepts a member only when it ends the file exactly and yields exactly the
 * expected number of bytes.
 */
#include "updater/details/gzip_recipe.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>
#include <zlib.h>

namespace tolvaren::updater::details {

namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

constexpr int kLevel = 9;
constexpr int kGzipWindowBits = 15 + 16; // a 32 KiB window, gzip wrapper only
constexpr int kMemoryLevel = 8;
constexpr std::size_t kChunk = 1 << 16;

// Writes what the stream produced into `out_buffer`, counted against the bound.
bool drain(std::vector<unsigned char>& out_buffer, z_stream const& stream, std::FILE* output, std::uint64_t& written,
    std::uint64_t bound)
{
    // A round's output is the buffer size minus the space left free; the total is checked before
    // writing, so with a bound of 100 the round that would reach 101 is refused and not written.
    auto produced = out_buffer.size() - stream.avail_out;
    written += produced;
    if (written > bound)
        return false;
    return produced == 0 || std::fwrite(out_buffer.data(), 1, produced, output) == produced;
}

bool inflate_member(std::FILE* input, std::FILE* output, z_stream& stream, ZstdDecodeLimits limits)
{
    std::vector<unsigned char> in_buffer(kChunk);
    std::vector<unsigned char> out_buffer(kChunk);
    std::uint64_t written = 0;
    // The expected size caps output even when the general bound is larger: with expected 100 and
    // bound 1000, the 101st byte fails at once rather than after decoding everything.
    auto bound = std::min(limits.expected_size, limits.size_bound);
    while (true) {
        auto got = std::fread(in_buffer.data(), 1, in_buffer.size(), input);
        if (got == 0)
            return false; // read error, or the member ends before its trailer
        stream.next_in = in_buffer.data();
        stream.avail_in = static_cast<uInt>(got);
        // Until this chunk is used up and the decoder holds no more output for it.
        do {
            stream.next_out = out_buffer.data();
            stream.avail_out = static_cast<uInt>(out_buffer.size());
            auto result = ::inflate(&stream, Z_NO_FLUSH);
            if (result == Z_BUF_ERROR)
                break; // needs the next chunk
            if (result != Z_OK && result != Z_STREAM_END)
                return false;
            if (!drain(out_buffer, stream, output, written, bound))
                return false;
            if (result == Z_STREAM_END) {
                // The member must be the whole file: nothing left in this chunk or after it.
                if (stream.avail_in != 0 || std::fgetc(input) != EOF || std::ferror(input))
                    return false;
                // A valid trailer is not enough: 99 bytes against 100 expected fails, as does a
                // failed flush.
                return written == limits.expected_size && std::fflush(output) == 0;
            }
        } while (stream.avail_in > 0 || stream.avail_out == 0);
    }
}

} // namespace

bool gunzip_file(
    std::filesystem::path const& input_path, std::filesystem::path const& output_path, ZstdDecodeLimits limits)
{
    File input(std::fopen(input_path.c_str(), "rb"), std::fclose);
    File output(std::fopen(output_path.c_str(), "wb"), std::fclose);
    if (!input || !output)
        return false;
    z_stream stream {};
    if (::inflateInit2(&stream, kGzipWindowBits) != Z_OK)
        return false;
    bool ok = inflate_member(input.get(), output.get(), stream, limits);
    ::inflateEnd(&stream);
    // fclose runs before ok is tested, so the file is always closed, and its result counts because
    // it can report a failed write of buffered data.
    return std::fclose(output.release()) == 0 && ok;
}

bool gzip_file(
    std::filesystem::path const& input_path, std::filesystem::path const& output_path, std::uint64_t size_bound)
{
    File input(std::fopen(input_path.c_str(), "rb"), std::fclose);
    File output(std::fopen(output_path.c_str(), "wb"), std::fclose);
    if (!input || !output)
        return false;
    z_stream stream {};
    if (::deflateInit2(&stream, kLevel, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    std::vector<unsigned char> in_buffer(kChunk);
    std::vector<unsigned char> out_buffer(kChunk);
    std::uint64_t written = 0;
    bool ok = true;
    int result = Z_OK;
    // Z_STREAM_END only comes after a Z_FINISH call, so the loop ends once the input is exhausted
    // and fully flushed, or on failure.
    while (ok && result != Z_STREAM_END) {
        auto got = std::fread(in_buffer.data(), 1, in_buffer.size(), input.get());
        // A zero read without an error is the end of input and turns this round into Z_FINISH.
        if (got == 0 && std::ferror(input.get())) {
            ok = false;
            break;
        }
        int flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = in_buffer.data();
        stream.avail_in = static_cast<uInt>(got);
        do {
            stream.next_out = out_buffer.data();
            stream.avail_out = static_cast<uInt>(out_buffer.size());
            result = ::deflate(&stream, flush);
            // Z_BUF_ERROR is not a failure here; it only means deflate could make no progress this
            // round.
            ok = result != Z_STREAM_ERROR && drain(out_buffer, stream, output.get(), written, size_bound);
        } while (ok && stream.avail_out == 0);
    }
    ::deflateEnd(&stream);
    return std::fclose(output.release()) == 0 && ok;
}

} // namespace tolvaren::updater::details
