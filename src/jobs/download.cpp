// download_package: a package token from the service, then the package itself, streamed into a
// temporary file while its SHA-256 is computed, checked against the token's size and digest, and only
// then given its final name in the package folder. Nothing but the folder survives a failed download.
#include "api/envelope.h"
#include "api/signing.h"
#include "jobs/jobs.h"
#include "jobs/package_file.h"
#include "jobs/package_name.h"
#include "jobs/package_token.h"
#include "platform/paths.h"
#include "shell/commands.h"
#include "shell/runtime.h"
#include "shell/snapshot.h"
#include "shell/task.h"
#include "util/ascii.h"
#include "util/compiler.h"
#include "util/encoding.h"
#include "util/text.h"
#include "util/uuid.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <openssl/evp.h>

namespace tolvaren::jobs {

namespace net = boost::asio;

namespace {

constexpr char kTokenInvalidText[] = "下载授权无效";
constexpr char kDownloadFailedText[] = "加密包下载失败";
constexpr char kNoDownloadsText[] = "无法定位下载目录";
constexpr char kInterruptedText[] = "加密包下载中断";
constexpr char kSizeInvalidText[] = "加密包大小无效";
constexpr char kIntegrityText[] = "加密包完整性校验失败，文件未保存";
constexpr char kCreateText[] = "无法创建下载文件";
constexpr char kWriteText[] = "加密包写入失败";

class Sha256 {
public:
    Sha256()
        : m_context(EVP_MD_CTX_new())
    {
        if (!m_context || EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) != 1)
            std::abort(); // out of memory: no recovery
    }
    ~Sha256() { EVP_MD_CTX_free(m_context); }
    Sha256(Sha256 const&) = delete;
    Sha256& operator=(Sha256 const&) = delete;
    void update(std::string_view bytes) { EVP_DigestUpdate(m_context, bytes.data(), bytes.size()); }
    std::string hex()
    {
        unsigned char digest[32];
        unsigned length = 0;
        EVP_DigestFinal_ex(m_context, digest, &length);
        return util::hex_encode(std::span<std::uint8_t const>(digest, length));
    }

private:
    EVP_MD_CTX* m_context;
};

// Where the package goes: the package folder, the final name and the open temporary file.
struct Target {
    std::filesystem::path folder;
    std::string final_name;
    PackageFile file;
};

// Blocking: the folder, the clean-up of what cut downloads left there, the name and the temporary file.
Result<Target> prepare_target(PackageToken const& token)
{
    auto downloads = platform::downloads_dir();
    if (!downloads)
        return fail(kNoDownloadsText);
    auto folder = *downloads / PACKAGE_DIR_NAME;
    TRY(create_package_folder(folder));
    remove_stale_temporary_files(folder);
    auto chosen = package_file_name(token.fileName, token.packageId);
    auto final_name = choose_free_name(folder, chosen);
    auto file = PackageFile::create_new(folder / temporary_name(chosen, util::uuid_v4_string()));
    if (!file)
        return fail(file.error());
    return Target { std::move(folder), std::move(final_name), std::move(*file) };
}

// What the network side and the pool's pieces of work share. Held by both, so that a piece still in
// the pool never outlives what it writes into.
struct Pipe {
    explicit Pipe(net::any_io_executor const& home)
        : written(home, 1)
    {
    }
    std::optional<Target> target;
    Sha256 digest; // fed by one piece of work at a time, in body order
    std::string piece; // the network side fills it only while no piece is in the pool
    std::optional<UserMessage> write_failure;
    net::experimental::concurrent_channel<void(boost::system::error_code)> written;
};

// The body as it streams. Each piece is copied and handed to the blocking pool, which hashes and
// appends it while the network side reads the next one; at most one piece is in the pool at a time,
// so memory does not grow with the package, and no pool thread waits for the network. A writer that
// held a pool thread for a whole transfer would let as many downloads as the pool has threads starve
// each other and every other user of the pool. The first failure on either side stops the body and
// is kept as the download's message.
class Stream {
public:
    Stream(PackageToken const& token, net::any_io_executor const& home)
        : m_token(token)
        , m_pipe(std::make_shared<Pipe>(home))
    {
    }

    // The network side, for each piece of the body; false stops the body.
    net::awaitable<bool> on_chunk(std::string_view chunk)
    {
        if (!co_await ensure_target())
            co_return false;
        if (chunk.size() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - m_count)) {
            m_failure = UserMessage { kSizeInvalidText };
            co_return false;
        }
        m_count += static_cast<std::int64_t>(chunk.size());
        // A body longer than its announced size can never verify: it stops at its first byte past
        // that size, and nothing of the piece that holds it reaches the disk.
        if (m_token.sizeBytes && m_count > *m_token.sizeBytes) {
            m_failure = UserMessage { kIntegrityText };
            co_return false;
        }
        if (!co_await wait_for_piece())
            co_return false;
        m_pipe->piece.assign(chunk);
        m_in_pool = true;
        shell::post_to_blocking_pool(
            [pipe = m_pipe] {
                pipe->digest.update(pipe->piece);
                if (auto appended = pipe->target->file.append(pipe->piece); !appended)
                    pipe->write_failure = appended.error();
            },
            [pipe = m_pipe](std::exception_ptr escaped) {
                // A piece that ends by an exception is a write that failed, and the body stops on it.
                if (escaped)
                    pipe->write_failure = UserMessage { kWriteText };
                pipe->written.try_send(boost::system::error_code {});
            });
        co_return true;
    }

    // After the body: waits for the piece still in the pool, then on the pool flushes, verifies and
    // renames. Gives the final path, or the download's message with the temporary file removed.
    net::awaitable<Result<std::filesystem::path>> finish(bool body_complete)
    {
        co_await wait_for_piece();
        // An empty body sends no piece, so its target is made here.
        if (body_complete)
            co_await ensure_target();
        if (!m_failure && !body_complete)
            m_failure = UserMessage { kInterruptedText };
        auto last_steps = [pipe = m_pipe, failure = m_failure, count = m_count,
                              &token = m_token]() -> Result<std::filesystem::path> {
            if (!pipe->target)
                return fail(*failure);
            auto& target = *pipe->target;
            Result<std::filesystem::path> saved = fail(kWriteText);
            // The steps themselves fail as values; what throws around them (the digest's text, the
            // final path) still leaves no file behind.
            try {
                saved = [&]() -> Result<std::filesystem::path> {
                    if (failure)
                        return fail(*failure);
                    TRY(target.file.finish());
                    if ((token.sizeBytes && *token.sizeBytes != count)
                        || !util::ascii_iequals(pipe->digest.hex(), token.sha256))
                        return fail(kIntegrityText);
                    auto final_path = target.folder / target.final_name;
                    TRY(target.file.commit(final_path));
                    return final_path;
                }();
            } catch (...) {
            }
            if (!saved)
                target.file.remove();
            return saved;
        };
        // A failure already known stays the download's, also when the last steps cannot run at all.
        UserMessage thrown = m_failure.value_or(UserMessage { kWriteText }); // named: a g++ 12 bug in co_await
        auto outcome = co_await shell::on_blocking_pool(std::move(last_steps), std::move(thrown));
        co_return outcome;
    }

private:
    net::awaitable<bool> ensure_target()
    {
        if (m_pipe->target)
            co_return true;
        if (m_failure)
            co_return false;
        // The folder and the file report their own steps' failures, thrown ones included; what is
        // left to throw belongs to the name of the temporary file.
        UserMessage thrown { kCreateText };
        auto prepared
            = co_await shell::on_blocking_pool([&token = m_token] { return prepare_target(token); }, std::move(thrown));
        if (!prepared) {
            m_failure = prepared.error();
            co_return false;
        }
        m_pipe->target.emplace(std::move(*prepared));
        co_return true;
    }

    // The outcome of the piece in the pool, if any: false once anything has failed.
    net::awaitable<bool> wait_for_piece()
    {
        if (m_in_pool) {
            m_in_pool = false;
            co_await m_pipe->written.async_receive(net::as_tuple(net::use_awaitable));
            if (m_pipe->write_failure && !m_failure)
                m_failure = m_pipe->write_failure;
        }
        co_return !m_failure;
    }

    PackageToken const& m_token;
    std::shared_ptr<Pipe> m_pipe;
    bool m_in_pool { false };
    std::int64_t m_count { 0 };
    std::optional<UserMessage> m_failure;
};

std::vector<api::HttpHeader> token_header(std::string name, std::string value)
{
    return { api::HttpHeader { std::move(name), std::move(value) } };
}

} // namespace

TOLVAREN_BEGIN_ASIO_FRAME_FALSE_REPORT
net::awaitable<Result<std::string>> download_package(std::shared_ptr<shell::AppState> state, std::string job_id)
{
    auto session = co_await current_session(*state);
    if (!session)
        co_return fail(kSignInFirstText);
    auto const& client = *state->api;

    // The package token.
    auto token_request = signed_request(client, *session, "POST", "/api/collection-jobs/" + job_id + "/package-token");
    auto built = CO_TRY(api::build_signed_request(token_request));
    auto token_response = co_await api::send_http(*client.http, std::move(built));
    if (!token_response)
        co_return fail(api::kRequestFailedText);
    auto token = CO_TRY(api::read_api_response<PackageToken>(*token_response, &deserialize_package_token));
    if (!util::is_http_token(token.tokenHeader) || !util::is_http_field_value(token.token))
        co_return fail(kTokenInvalidText);

    // The package, streamed. The folder, the name and the temporary file are made when the body starts.
    auto package_request = signed_request(
        client, *session, "GET", token.downloadUrl, std::nullopt, token_header(token.tokenHeader, token.token));
    auto package_built = CO_TRY(api::build_signed_request(package_request));
    auto home = co_await net::this_coro::executor;
    Stream stream(token, home);
    auto response = co_await api::send_http_streaming(
        *client.http, std::move(package_built), [&stream](std::string_view chunk) { return stream.on_chunk(chunk); });
    if (!response)
        co_return fail(kDownloadFailedText);
    if (!api::is_success_status(response->status))
        co_return fail(api::error_from_response(*response));
    auto finished = co_await stream.finish(response->body_complete);
    auto saved = CO_TRY(std::move(finished));

    // The package is saved; a failure to record it is still the command's failure.
    // The page and the store get text: bytes of the folder's name that are not UTF-8 become U+FFFD.
    auto path_text = util::to_valid_utf8(saved.native());
    CO_TRY(store::set_downloaded_path(*state->store, session->owner_scope, job_id, path_text));
    auto job = CO_TRY(store::load_job(*state->store, session->owner_scope, job_id));
    if (job)
        shell::emit_job_event(*state, *job);
    co_return util::json::quoted(path_text);
}
TOLVAREN_END_ASIO_FRAME_FALSE_REPORT

} // namespace tolvaren::jobs

namespace tolvaren::shell::commands {

void download_package(std::shared_ptr<AppState> state, CommandMessage message)
{
    CommandArgs args(message.command, message.args_json);
    auto job_id = args.string("jobId");
    if (!job_id)
        return answer_shell_error(message.resolve, job_id.error());
    spawn_command(jobs::download_package(std::move(state), std::move(*job_id)), std::move(message.resolve));
}

} // namespace tolvaren::shell::commands
