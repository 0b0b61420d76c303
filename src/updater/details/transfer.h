// HTTPS GETs for the updater: the manifest into memory, patches and installers streamed to files.
// Only https URLs are fetched and only https redirects followed; every connection sends SNI (for a
// host name) and verifies the peer's chain and host name or IP address. The coroutine forms wait on the network without
// holding a thread; the plain forms run the same coroutine on an event loop of the calling thread.
#pragma once

#include "shell/config.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaren::updater::details {

// Unless a caller sets them, the limits are those of the built-in extension settings.
struct TransferSettings {
    // Establishing each connection: host lookup, connect and TLS handshake.
    std::chrono::milliseconds connect_timeout { shell::DeltaUpdateSettings {}.connect_timeout };
    // Each whole exchange, from its lookup to the end of its body; every redirect starts a new one.
    std::chrono::milliseconds request_deadline { shell::DeltaUpdateSettings {}.request_deadline };
    std::uint64_t size_limit { shell::DeltaUpdateSettings {}.download_size_limit }; // declared or delivered body bytes
    unsigned redirect_limit { shell::DeltaUpdateSettings {}.redirect_limit };
    // PEM root certificates to trust. Empty: the system store plus the build's built-in roots.
    std::string trust_pem;
    std::string user_agent { "Tolvaren-Client-Updater/0.1.4" };
};

enum class TransferError {
    NotHttps, // the URL, or a redirect target, is not https
    BadUrl, // the URL cannot be read
    Network, // resolve, connect, TLS, write or read failed, or a deadline passed
    Status, // a final status outside 2xx
    TooLarge, // the declared length or the delivered bytes exceed the limit
    TooManyRedirects,
    File, // the body could not be written
};

// Called after each piece of the body: bytes received so far, and the declared length if any.
using TransferProgress = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

struct MemoryResponse {
    unsigned status { 0 };
    std::string body;
};

// Any 2xx response is returned with its body (204 with an empty one).
std::expected<MemoryResponse, TransferError> fetch_to_memory(
    std::string_view url, std::string_view accept, TransferSettings const&);
// The same on the caller's executor (a strand: the lookup's wake-up and the exchange share it).
boost::asio::awaitable<std::expected<MemoryResponse, TransferError>> fetch_to_memory_async(
    std::string url, std::string accept, TransferSettings);

// Streams a 2xx body into `destination` (created or truncated) and returns its length. A body longer
// than its declared length, or than the limit, is refused. On any failure the destination is removed.
std::expected<std::uint64_t, TransferError> download_to_file(std::string_view url, std::string_view accept,
    std::filesystem::path const& destination, TransferSettings const&, TransferProgress const& = {});

} // namespace tolvaren::updater::details
