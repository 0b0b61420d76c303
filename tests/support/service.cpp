/*
 * Starts Python helper processes and talks to them over plain HTTP on loopback.
 * HelperProcess::start forks, runs python3 with the child's stdout on a pipe, and keeps the first
 * JSON line the child prints as its announcement. StandInService and ConnectProxy each own one
 * HelperProcess and read their ports from that announcement. Later control calls go through
 * plain_http to those ports. Destroying a wrapper destroys its HelperProcess, which terminates and
 * reaps the child.
 */
#include "support/service.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tolvaren::testing {

namespace json = util::json;

std::unique_ptr<HelperProcess> HelperProcess::start(std::vector<std::string> args)
{
    // fds[0] is the parent's read end and fds[1] becomes the child's stdout. The parent closes
    // fds[1] right after the fork, so a child that exits shows as end of file instead of keeping
    // the read open until the deadline.
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return nullptr;
    }
    std::string pythonpath = std::string(TOLVAREN_SOURCE_DIR) + "/tests/service";
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return nullptr;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlive the test binary
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        setenv("PYTHONPATH", pythonpath.c_str(), 1);
        setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
        // The child runs with no https_proxy in either spelling, so a proxy set in the test's
        // environment does not reach the helper.
        unsetenv("https_proxy");
        unsetenv("HTTPS_PROXY");
        std::vector<char*> argv;
        // argv[0] is the interpreter path itself. The entries of `args` are passed by data() and
        // stay valid, because the child then either execs or exits.
        static char python[] = "/usr/bin/python3";
        argv.push_back(python);
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(python, argv.data());
        // Reached only when execv fails. _exit leaves the copied process without running the test
        // binary's exit handlers or flushing its stdio.
        _exit(127);
    }
    close(fds[1]);
    auto process = std::unique_ptr<HelperProcess>(new HelperProcess());
    process->m_pid = pid;

    std::string line;
    // One 20 s deadline covers the whole wait. Each poll gets only what is left of it, so many
    // short reads cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Reads until a line feed has arrived. Bytes after it in the same read are kept in `line` but
    // cut off by the substr below.
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd poller { fds[0], POLLIN, 0 };
        // A time-out or poll error ends the wait. A read giving 0, because the child exited or
        // closed stdout, ends it just below. In both cases what has arrived so far goes to the
        // parse.
        if (poll(&poller, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[512];
        auto got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    // Only the first line is parsed: for {"port":1}\nmore the parser sees {"port":1}. With no line
    // feed at all, find gives npos and substr keeps the whole text.
    auto parsed = json::parse(line.substr(0, line.find('\n')));
    if (!parsed || !parsed->is_object()) {
        ADD_FAILURE() << "helper did not announce its ports: " << line;
        // Returning nullptr destroys `process`, whose destructor terminates the child started
        // above.
        return nullptr;
    }
    process->m_announcement = std::move(*parsed);
    return process;
}

HelperProcess::~HelperProcess()
{
    if (m_pid <= 0)
        return;
    // SIGTERM first. The loop then checks up to 300 times at 10 ms intervals, about 3 s, reaping
    // the child without blocking.
    kill(m_pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running after that: SIGKILL, then a blocking waitpid so the child is reaped.
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
}

ControlReply plain_http(int port, std::string_view method, std::string_view target, std::string_view body)
{
    ControlReply reply;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return reply;
    // Receives time out after 10 s, so a server that never closes ends the read loop below instead
    // of hanging the test.
    timeval timeout { 10, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return reply;
    }
    // Connection: close makes the server end the connection after its reply, which is what the
    // read loop waits for. Content-Length is the body's size, 0 for an empty body.
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:"
        + std::to_string(port) + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nConnection: close\r\n\r\n" + std::string(body);
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE. A
        // partial send is continued from `sent`.
        auto n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return reply;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[16384];
    while (true) {
        auto n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    auto head_end = answer.find("\r\n\r\n");
    // Only a reply starting with an HTTP/1.1 status line and holding a blank line is accepted;
    // anything else leaves status 0.
    if (head_end == std::string::npos || answer.compare(0, 9, "HTTP/1.1 ") != 0)
        return reply;
    // atoi reads the digits after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404. The body is
    // everything after the blank line, taken as is.
    reply.status = std::atoi(answer.c_str() + 9);
    reply.body = answer.substr(head_end + 4);
    return reply;
}

std::unique_ptr<StandInService> StandInService::start()
{
    // Port 0 lets the helper choose; its real ports come back in the announcement.
    auto process = HelperProcess::start({ "-m", "tolvaren_service", "--port", "0", "--cert-dir", TOLVAREN_DEV_CA_DIR });
    if (!process)
        return nullptr;
    auto service = std::make_unique<StandInService>();
    auto const* port = process->announcement().find("port");
    auto const* control_port = process->announcement().find("controlPort");
    if (!port || !control_port) {
        ADD_FAILURE() << "service announcement lacks its ports";
        return nullptr;
    }
    // The ports are read from each value's text with atoi, which gives 0 for text that is not a
    // number.
    service->m_port = std::atoi(port->text.c_str());
    service->m_control_port = std::atoi(control_port->text.c_str());
    // mismatchHost is optional and is taken only when it is a string; otherwise mismatch_host
    // stays empty.
    if (auto const* mismatch = process->announcement().find("mismatchHost"); mismatch && mismatch->is_string())
        service->m_mismatch_host = mismatch->text;
    // Read from the same folder the helper was given as --cert-dir.
    service->m_ca_pem = read_file(std::filesystem::path(TOLVAREN_DEV_CA_DIR) / "ca.pem");
    service->m_process = std::move(process);
    return service;
}

std::string StandInService::base_url() const
{
    return "https://localhost:" + std::to_string(m_port) + "/";
}

std::string StandInService::control_url() const
{
    return "http://127.0.0.1:" + std::to_string(m_control_port);
}

json::Value StandInService::control(std::string_view method, std::string_view path, std::string_view body)
{
    auto reply = plain_http(m_control_port, method, path, body);
    // EXPECT, not ASSERT: a failed call is recorded and the test goes on, getting an empty Value
    // when the body does not parse.
    EXPECT_EQ(reply.status, 200) << method << " " << path << ": " << reply.body;
    auto parsed = json::parse(reply.body);
    EXPECT_TRUE(parsed) << reply.body;
    return parsed ? std::move(*parsed) : json::Value {};
}

void StandInService::add_session(std::string_view session_id, std::array<std::uint8_t, 32> const& signing_key,
    std::int64_t expires_at_ms, std::string_view hwid)
{
    // Each key byte becomes two lowercase hex digits, high nibble first: 0x3a gives "3a", so the
    // 32 bytes make 64 characters.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key_hex;
    for (auto byte : signing_key) {
        key_hex.push_back(kHex[byte >> 4]);
        key_hex.push_back(kHex[byte & 15]);
    }
    json::Writer writer;
    writer.begin_object()
        .key("sessionId")
        .string(session_id)
        .key("signingKeyHex")
        .string(key_hex)
        .key("expiresAtMs")
        .integer(expires_at_ms)
        .key("hwid")
        .string(hwid)
        .end_object();
    control("POST", "/control/sessions", writer.text());
}

void StandInService::script(std::string_view script_json)
{
    control("POST", "/control/script", script_json);
}

std::vector<json::Value> StandInService::requests()
{
    auto log = control("GET", "/control/requests");
    // The log entries are the elements of the returned value, so a failed control call gives an
    // empty vector.
    return log.elements;
}

void StandInService::reset()
{
    control("POST", "/control/reset");
}

std::unique_ptr<ConnectProxy> ConnectProxy::start()
{
    auto process = HelperProcess::start({ std::string(TOLVAREN_SOURCE_DIR) + "/tests/service/connect_proxy.py" });
    if (!process)
        return nullptr;
    auto proxy = std::make_unique<ConnectProxy>();
    proxy->m_port = std::atoi(process->announcement().find("port")->text.c_str());
    proxy->m_process = std::move(process);
    return proxy;
}

std::string ConnectProxy::url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::vector<std::string> ConnectProxy::tunnels()
{
    // The proxy serves its own GET /log over plain HTTP on the same port it proxies on.
    auto reply = plain_http(m_port, "GET", "/log");
    EXPECT_EQ(reply.status, 200);
    std::vector<std::string> out;
    if (auto parsed = json::parse(reply.body))
        for (auto const& element : parsed->elements)
            out.push_back(element.text);
    return out;
}

// Header entries with exactly two elements are compared. Lengths must be equal before strncasecmp
// runs over that length, so "content-type" matches "Content-Type" but "Content" does not.
std::string logged_header(json::Value const& entry, std::string_view name)
{
    if (auto const* headers = entry.find("headers"))
        for (auto const& pair : headers->elements)
            if (pair.elements.size() == 2 && pair.elements[0].text.size() == name.size()
                && strncasecmp(pair.elements[0].text.data(), name.data(), name.size()) == 0)
                return pair.elements[1].text;
    return "";
}

} // namespace tolvaren::testing
