// A WebSocket server of Beast's over real TLS on 127.0.0.1 (port 0), on a thread of its own, for tests
// and benchmarks of the realtime WebSocket that need the exact bytes or the exact moments the
// stand-in service cannot give: it writes what a case asks for in one write (one TLS record) and
// reports every frame it receives. Its certificate is issued at start from the development CA, which
// the client trusts once SSL_CERT_FILE points at it (trust_development_ca). Also a way to reach the
// client's own socket of a connection to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace tolvaren::testing {

// Points OpenSSL's default CA file, which the realtime WebSocket trusts, at the development CA.
void trust_development_ca();

// One server-to-client frame as it goes on the wire: final, unmasked, a payload under 126 bytes.
// Opcodes: 0x1 text, 0x9 Ping.
std::string server_frame(std::uint8_t opcode, std::string const& payload);
// The same with any first byte (FIN, RSV1..3 and the opcode as given), so also frames that a client
// must refuse, and a payload of any length.
std::string server_frame_with_first_byte(std::uint8_t first_byte, std::string const& payload);
// Only the head of an unmasked frame that declares `length` payload bytes, in the shortest form the
// protocol allows for it; nothing of the payload follows.
std::string server_frame_head(std::uint8_t first_byte, std::uint64_t length);

// What the server received on one connection, in order: "text:<data>", "pong:<data>", and "close"
// for a Close frame without a code ("close:<code>" with one, from serve_without_answering only).
struct Received {
    std::vector<std::string> frames;
};

// Bursts of `events` text frames, each burst in one write; the next burst goes once every frame of
// this one has been answered by a text frame and `pause` has passed. After the last one the server
// sends the text "done".
struct BurstPlan {
    int bursts { 0 };
    int events { 0 };
    std::size_t event_size { 200 };
    std::chrono::milliseconds pause { 0 };
};
// Per burst, the time from its write to the arrival of its last answer.
struct BurstTimes {
    std::vector<std::chrono::nanoseconds> last_answer_after;
};

class LoopbackWebSocketServer {
public:
    LoopbackWebSocketServer();
    ~LoopbackWebSocketServer();
    LoopbackWebSocketServer(LoopbackWebSocketServer const&) = delete;
    LoopbackWebSocketServer& operator=(LoopbackWebSocketServer const&) = delete;

    std::uint16_t port() const;
    std::string url() const; // "wss://127.0.0.1:<port>/ws"

    // Serves the next connection: after the opening handshake it writes `opening` (whole frames) in
    // one write, then reads until the connection ends.
    std::future<Received> serve_one(std::string opening);
    // Serves the next connection as serve_one does, except that it never answers: after `opening` it
    // writes nothing, neither a Pong nor the answer to a Close frame nor TLS's close_notify, and only
    // reads and reports the client's frames until the client's connection ends.
    std::future<Received> serve_without_answering(std::string opening);
    // Serves the next connection with `plan`, then reads until the connection ends.
    std::future<BurstTimes> serve_bursts(BurstPlan plan);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The descriptor of this process's TCP socket whose peer is 127.0.0.1:`port` (the client's side of a
// connection to a server of this process), or -1.
int client_socket_to(std::uint16_t port);

} // namespace tolvaren::testing
