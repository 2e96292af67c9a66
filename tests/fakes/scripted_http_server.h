#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::testing {

// A loopback HTTP/1.1 server whose every reply is written by the test, byte for byte: heads with
// any status and headers, bodies shorter or longer than announced, and connections that stall.
// Connections are served one at a time and closed after each reply.
class ScriptedHttpServer {
public:
    struct Request {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;                            // as long as its Content-Length says

        std::optional<std::string> header(const std::string& lower_case_name) const;
    };

    struct Reply {
        std::string head;  // status line and header lines, each ending in CRLF (the blank line is added)
        std::string body;
        bool stall = false;       // after the body, send nothing more until the client gives up
        bool stall_head = false;  // send nothing at all until the client gives up
    };

    using Handler = std::function<Reply(const Request&)>;

    explicit ScriptedHttpServer(Handler handler);
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;
    ~ScriptedHttpServer();

    std::string base_url() const;
    std::vector<Request> requests() const;

    // A reply with a status, headers and a body; Content-Length is added unless `length` says
    // otherwise (nullopt: no Content-Length, the body ends when the connection closes).
    static Reply reply(int status, std::string_view reason, std::string body,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       std::optional<std::size_t> length = SIZE_MAX);

private:
    void serve();
    void serve_connection(int fd);
    bool wait_readable(int fd) const;
    void wait_for_client_to_leave(int fd) const;

    Handler handler_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    unsigned short port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace corvane::testing
