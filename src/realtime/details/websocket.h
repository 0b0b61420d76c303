// One secure WebSocket client connection of the realtime channel. TLS trusts the system certificate
// store (OpenSSL's default paths), sends SNI and checks the host name (api::details::connect_tls).
// No Beast or SSL type appears here; everything runs on the executor given at connect, which must be
// a strand.
//
// Time limits: only the WebSocket opening handshake has one, 30 s (Beast's suggested client
// setting), so that a server that accepts the TLS connection but never answers the upgrade cannot
// hold an attempt forever. The name lookup, the TCP connection (beyond the operating system's own
// connect timeout) and the TLS handshake have none, and neither have reads and writes once the
// connection is open: the channel's own heartbeat and the service's answers decide how long a quiet
// connection lives. Closing waits a short while for the service's answer to the Close frame, and no
// longer, whatever the read behind it meets.
//
// Small frames leave at once (TCP_NODELAY): an acknowledgement that follows another one would
// otherwise wait in the kernel for the service's delayed ACK of the first, some 40 ms.
#pragma once

#include "util/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace tolvaren::realtime::details {

inline constexpr char kConnectFailedText[] = "实时通道建立失败";

// How long close() waits for the service to answer the Close frame. The frame itself leaves at the
// start of the wait (after a Pong being written, if one is); the answer only confirms it arrived.
inline constexpr std::chrono::milliseconds kCloseAnswerBound { 250 };

struct Frame {
    enum class Kind {
        Text,
        Binary,
        Ended, // the peer closed the connection without a Close frame
        Failed, // a read error
        Closed, // a Close frame arrived
    };
    Kind kind { Kind::Ended };
    std::string data;

    bool ends_connection() const { return kind == Kind::Ended || kind == Kind::Failed || kind == Kind::Closed; }
};

class WebSocket {
public:
    // Name lookup, TCP, TLS and the opening handshake (the last one limited to 30 s); any failure
    // gives "实时通道建立失败". `url` is a wss:// URL.
    static boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> connect(
        boost::asio::any_io_executor strand, std::string url);

    ~WebSocket();
    WebSocket(WebSocket const&) = delete;
    WebSocket& operator=(WebSocket const&) = delete;

    // One text frame, written and flushed. "实时通道写入失败" on failure. One write at a time.
    boost::asio::awaitable<Result<void>> write_text(std::string text);

    // The next data frame. Pings are answered with a Pong carrying the same bytes, and Pongs are
    // skipped, inside the read. One read at a time; it may run beside one write. A terminal
    // cancellation of the caller's coroutine ends it (Failed, unless a frame came first).
    boost::asio::awaitable<Frame> read();

    enum class CloseEnd {
        Answered, // the service answered the Close frame: it was written and arrived
        Unconfirmed, // no answer within the bound, or the connection had ended or failed: the frame
                     // may have been written or not
    };
    // Writes a Close frame without code or reason, in turn with every other frame (a Pong that the
    // read is writing goes out whole first), then waits for the service's answer. Returns within
    // `answer_bound` in every case, and a pending read ends with it: when the answer has not come by
    // then, the close and the read are ended wherever they wait and the socket is closed. When the
    // read has already failed the connection with a Close frame of its own (it met a frame the
    // service may not send), no second one follows. One close per connection; after it only abort()
    // is called.
    boost::asio::awaitable<CloseEnd> close(std::chrono::milliseconds answer_bound = kCloseAnswerBound);

    // Closes the socket: a pending read ends at once.
    void abort();

private:
    struct Impl;
    explicit WebSocket(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

} // namespace tolvaren::realtime::details
