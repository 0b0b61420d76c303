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
#include "util/encoding.h"
#include "util/uuid.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <openssl/evp.h>

namespace tolvaren::jobs {

namespace net = boost::asio;

namespace {

constexpr char kTokenInvalidText[] = "下载授权无效";
constexpr char kDownloadFailedText[] = "加密包下载失败";
constexpr char kNoDownloadsText[] = "无法定位下载目录";
constexpr char kFolderText[] = "无法创建下载目录";
constexpr char kInterruptedText[] = "加密包下载中断";
constexpr char kSizeInvalidText[] = "加密包大小无效";
constexpr char kIntegrityText[] = "加密包完整性校验失败，文件未保存";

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

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Steps that touch the package folder: where it is, the final name and the temporary file.
struct Target {
    std::filesystem::path folder;
    std::string final_name;
    std::optional<PackageFile> file;
};

Result<Target> prepare_target(PackageToken const& token)
{
    auto downloads = platform::downloads_dir();
    if (!downloads)
        return fail(kNoDownloadsText);
    Target target;
    target.folder = *downloads / PACKAGE_DIR_NAME;
    std::error_code error;
    std::filesystem::create_directories(target.folder, error);
    if (error)
        return fail(kFolderText);
    auto chosen = package_file_name(token.fileName, token.packageId);
    target.final_name = choose_free_name(target.folder, chosen);
    auto file = PackageFile::create_new(target.folder / temporary_name(chosen, util::uuid_v4_string()));
    if (!file)
        return fail(file.error());
    target.file.emplace(std::move(*file));
    return target;
}

// The body as it streams. The network side counts each piece and queues a copy; a writer on the
// blocking pool hashes and appends them, so decryption, hashing and writing overlap. The queue is
// bounded, so memory does not grow with the package. The first failure on either side stops both and
// is kept as the download's message.
class Stream {
public:
    explicit Stream(PackageToken const& token)
        : m_token(token)
    {
    }
    ~Stream() { finish_writer(); }

    // The network side, for each piece of the body.
    bool on_chunk(std::string_view chunk)
    {
        if (!ensure_target())
            return false;
        if (chunk.size() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - m_count)) {
            set_failure(UserMessage { kSizeInvalidText });
            return false;
        }
        m_count += static_cast<std::int64_t>(chunk.size());
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_queue.size() < kQueuedPieces || m_failure; });
        if (m_failure)
            return false;
        m_queue.emplace_back(chunk);
        m_changed.notify_all();
        return true;
    }

    // Makes the folder, the name and the temporary file when the body starts (or at its end when it
    // was empty), and starts the writer.
    bool ensure_target()
    {
        if (m_target)
            return true;
        auto prepared = prepare_target(m_token);
        if (!prepared) {
            set_failure(prepared.error());
            return false;
        }
        m_target.emplace(std::move(*prepared));
        m_writer_running = true;
        net::post(shell::blocking_pool(), [this] { run_writer(); });
        return true;
    }

    // Blocking: lets the writer drain the queue and waits for it. Then failure(), digest_hex().
    void finish_writer()
    {
        std::unique_lock lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_writer_running; });
    }

    std::optional<UserMessage> failure()
    {
        std::lock_guard lock(m_mutex);
        return m_failure;
    }
    std::string digest_hex() { return m_digest.hex(); }
    std::int64_t count() const { return m_count; }
    Target& target() { return *m_target; }

private:
    static constexpr std::size_t kQueuedPieces = 16;

    void set_failure(UserMessage message)
    {
        std::lock_guard lock(m_mutex);
        if (!m_failure)
            m_failure = std::move(message);
        m_changed.notify_all();
    }

    void run_writer()
    {
        for (;;) {
            std::string piece;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return !m_queue.empty() || m_closed || m_failure; });
                if (m_failure || m_queue.empty()) {
                    m_writer_running = false;
                    m_changed.notify_all();
                    return;
                }
                piece = std::move(m_queue.front());
                m_queue.pop_front();
                m_changed.notify_all();
            }
            m_digest.update(piece);
            if (auto written = m_target->file->append(piece); !written)
                set_failure(written.error());
        }
    }

    PackageToken const& m_token;
    std::optional<Target> m_target;
    std::int64_t m_count { 0 }; // network side only
    Sha256 m_digest; // writer only, then read after finish_writer
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_queue;
    bool m_closed { false };
    bool m_writer_running { false };
    std::optional<UserMessage> m_failure;
};

std::vector<api::HttpHeader> token_header(std::string name, std::string value)
{
    return { api::HttpHeader { std::move(name), std::move(value) } };
}

// Runs `work` on the blocking pool and comes back to the caller's executor.
template<typename Work> net::awaitable<std::invoke_result_t<Work>> on_blocking_pool(Work work)
{
    auto home = co_await net::this_coro::executor;
    co_await net::post(shell::blocking_pool().get_executor(), net::use_awaitable);
    auto outcome = work();
    co_await net::post(home, net::use_awaitable);
    co_return outcome;
}

} // namespace

net::awaitable<Result<std::string>> download_package(std::shared_ptr<shell::AppState> state, std::string job_id)
{
    auto session = co_await current_session(*state);
    if (!session)
        co_return fail(kSignInFirstText);
    auto const& client = *state->api;

    // The package token.
    auto token_request = signed_request(client, *session, "POST", "/api/collection-jobs/" + job_id + "/package-token");
    auto built = api::build_signed_request(token_request);
    if (!built)
        co_return fail(built.error());
    auto token_response = co_await api::send_http(*client.http, std::move(*built));
    if (!token_response)
        co_return fail(api::kRequestFailedText);
    auto token = api::read_api_response<PackageToken>(*token_response, &deserialize_package_token);
    if (!token)
        co_return fail(token.error());
    if (!is_header_name(token->tokenHeader) || !is_header_value(token->token))
        co_return fail(kTokenInvalidText);

    // The package, streamed. The folder, the name and the temporary file are made when the body starts.
    auto package_request = signed_request(client, *session, "GET", token->downloadUrl, std::nullopt,
        token_header(token->tokenHeader, token->token));
    auto package_built = api::build_signed_request(package_request);
    if (!package_built)
        co_return fail(package_built.error());
    Stream stream(*token);
    auto response = co_await api::send_http_streaming(*client.http, std::move(*package_built),
        [&stream](std::string_view chunk) { return stream.on_chunk(chunk); });
    if (!response)
        co_return fail(kDownloadFailedText);
    if (!api::is_success_status(response->status))
        co_return fail(api::error_from_response(*response));
    // An empty body sends no piece: the target is made now. Then the writer drains the queue.
    if (!stream.failure() && response->body_complete)
        stream.ensure_target();
    co_await on_blocking_pool([&] {
        stream.finish_writer();
        return true;
    });
    if (auto failure = stream.failure())
        co_return fail(*failure); // the temporary file, if any, goes with the stream
    if (!response->body_complete)
        co_return fail(kInterruptedText);

    auto digest = stream.digest_hex();
    auto& target = stream.target();
    auto final_path = target.folder / target.final_name;
    auto saved = co_await on_blocking_pool([&]() -> Result<void> {
        TRY(target.file->finish());
        if ((token->sizeBytes && *token->sizeBytes != stream.count()) || !equal_ignoring_ascii_case(digest, token->sha256))
            return fail(kIntegrityText);
        return target.file->commit(final_path);
    });
    if (!saved)
        co_return fail(saved.error());

    // The package is saved; a failure to record it is still the command's failure.
    auto path_text = final_path.string();
    auto recorded = store::set_downloaded_path(*state->store, session->owner_scope, job_id, path_text);
    if (!recorded)
        co_return fail(recorded.error());
    auto job = store::load_job(*state->store, session->owner_scope, job_id);
    if (!job)
        co_return fail(job.error());
    if (*job)
        shell::emit_job_event(*state, **job);
    co_return util::json::quoted(path_text);
}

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
