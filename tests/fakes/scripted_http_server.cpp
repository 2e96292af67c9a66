/*
 * Runs an HTTP/1.1 server on a kernel-chosen loopback port on a thread of its own, serving one
 * connection at a time. For each connection it reads the head and the body, records the request
 * under the mutex, passes it to the handler, and writes the returned Reply before the connection
 * is closed. Every blocking wait polls the client socket together with a pipe, so the destructor
 * stops the thread by writing a byte to that pipe and then joining it. A Reply can stall before or
 * after it is sent, so a test can imitate a server that hangs.
 */
#include "fakes/scripted_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace corvane::testing {
namespace {

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE, and the loop repeats
        // partial sends until every byte has gone.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the client went away
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Takes the method and target from the first two words of the first line. Each header is stored
// under its lower-cased name with leading spaces trimmed; a repeated header keeps its last value,
// and lines without a colon are skipped.
ScriptedHttpServer::Request parse_head(const std::string& head) {
    ScriptedHttpServer::Request request;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::istringstream first(line);
    first >> request.method >> request.target;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers[lower(line.substr(0, colon))] = value;
    }
    return request;
}

}  // namespace

// Names are stored lower-cased by parse_head, so callers must pass a lower-case name.
std::optional<std::string> ScriptedHttpServer::Request::header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

ScriptedHttpServer::ScriptedHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    (void)::write(stop_pipe_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

std::string ScriptedHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ScriptedHttpServer::Request> ScriptedHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

ScriptedHttpServer::Reply ScriptedHttpServer::reply(int status, std::string_view reason, std::string body,
                                                    std::vector<std::pair<std::string, std::string>> headers,
                                                    std::optional<std::size_t> length) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    // SIZE_MAX means the body's own size; any other length is sent as given, so a test can
    // announce more or fewer bytes than it sends; nullopt sends no Content-Length at all.
    if (length) head += "Content-Length: " + std::to_string(*length == SIZE_MAX ? body.size() : *length) + "\r\n";
    head += "Connection: close\r\n";
    return Reply{std::move(head), std::move(body)};
}

// True when `fd` has data (or was closed); false when the server is asked to stop.
bool ScriptedHttpServer::wait_readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // Waits with no timeout and retries whenever poll itself fails, for example on EINTR.
    while (::poll(fds, 2, -1) < 0) {}
    // Returns false whenever the stop pipe is readable, even if fd is readable as well.
    return (fds[1].revents & POLLIN) == 0;
}

// Discards whatever the client sends until it closes the connection, a recv fails, or the server
// is asked to stop.
void ScriptedHttpServer::wait_for_client_to_leave(int fd) const {
    char sink[4096];
    while (wait_readable(fd)) {
        if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
    }
}

void ScriptedHttpServer::serve() {
    while (wait_readable(listen_fd_)) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve_connection(fd);
        ::close(fd);
    }
}

void ScriptedHttpServer::serve_connection(int fd) {
    std::string head;
    char buf[4096];
    // Bytes received after the blank line stay in head and become the start of the body.
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (!wait_readable(fd)) return;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t head_end = head.find("\r\n\r\n");
    Request request = parse_head(head.substr(0, head_end));
    // Read the body before replying: a client still sending it would see the reply cut off.
    request.body = head.substr(head_end + 4);
    // A missing or unparsable Content-Length counts as 0, so the body is then only the bytes that
    // arrived together with the head.
    const std::size_t length = std::strtoull(request.header("content-length").value_or("0").c_str(), nullptr, 10);
    while (request.body.size() < length) {
        if (!wait_readable(fd)) return;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        request.body.append(buf, static_cast<std::size_t>(n));
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    const Reply reply = handler_(request);
    // With stall_head nothing is sent, and the connection stays open until the client gives up.
    if (reply.stall_head) {
        wait_for_client_to_leave(fd);
        return;
    }
    send_all(fd, reply.head + "\r\n");
    send_all(fd, reply.body);
    // With stall, the connection stays open after the full reply. Otherwise the write side is shut
    // down so the client sees the end of the data, and serve then closes fd.
    if (reply.stall) wait_for_client_to_leave(fd);
    ::shutdown(fd, SHUT_WR);
}

}  // namespace corvane::testing
