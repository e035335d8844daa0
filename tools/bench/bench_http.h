// The bench's HTTP server: HTTP/1.1 on 127.0.0.1, one request per
// connection, bounded in every size and in time, routes matched on the exact
// path. A request must arrive whole (head and body) within a deadline; when
// every connection is taken, the one that has been reading its request the
// longest is dropped for the newcomer, so slow senders cannot starve the page.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace bwk::cli::http {

struct Request {
    std::string method;
    std::string path;                            // as sent, without the query
    std::map<std::string, std::string> query;    // decoded
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& lowerName) const;
    bool has(const std::string& name) const { return query.count(name) != 0; }
    std::string param(const std::string& name) const;
};

struct Response {
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    void set(std::string content, std::string contentType) {
        body = std::move(content);
        type = std::move(contentType);
    }
};

using Handler = std::function<void(const Request&, Response&)>;

class Server {
public:
    // `admit` sees every request before its body is read; false answers
    // with what it put in the response.
    std::function<bool(const Request&, Response&)> admit;
    std::size_t maxBody = 1u << 20;
    // The whole request, head and body, from the connection's start.
    int requestDeadlineMs = 10000;
    // Connections open at once.
    int maxConnections = 32;

    void get(const std::string& path, Handler h) { routes_[{"GET", path}] = std::move(h); }
    void post(const std::string& path, Handler h) { routes_[{"POST", path}] = std::move(h); }

    // Opens 127.0.0.1:port (0: any free port) and returns the port; throws
    // Failure when it cannot.
    int bind(int port);
    // Answers requests until `stop` becomes nonzero.
    void serve(const volatile std::sig_atomic_t& stop);

private:
    void answer(int fd);
    // Connections still reading their request, by when they started.
    void reading(int fd, bool on);
    bool dropSlowest();

    std::map<std::pair<std::string, std::string>, Handler> routes_;
    int listener_ = -1;
    std::atomic<int> open_{0};
    std::mutex readingMutex_;
    std::map<int, std::chrono::steady_clock::time_point> reading_;
    std::atomic<bool> stopping_{false};
};

}  // namespace bwk::cli::http
