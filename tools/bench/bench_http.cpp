#include "tools/bench/bench_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tools/media/picture.h"
#include "tools/cli/text.h"

namespace bwk::cli::http {

namespace {

constexpr std::size_t kMaxHead = 16u << 10;  // request line and headers
using Clock = std::chrono::steady_clock;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A query component: %XX and '+' for a space.
std::string decode(const std::string& s) {
    std::string out;
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (s[k] == '+') {
            out += ' ';
        } else if (s[k] == '%' && k + 2 < s.size() && hexDigit(s[k + 1]) >= 0 && hexDigit(s[k + 2]) >= 0) {
            out += static_cast<char>(hexDigit(s[k + 1]) * 16 + hexDigit(s[k + 2]));
            k += 2;
        } else {
            out += s[k];
        }
    }
    return out;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 422: return "Unprocessable Content";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
    }
    return "Status";
}

// The head and the body in as few writes as the socket takes, without
// copying them into one string: a preview's body is megabytes.
bool sendAll(int fd, const std::string& head, const std::string& body) {
    std::size_t done = 0;
    const std::size_t total = head.size() + body.size();
    while (done < total) {
        iovec parts[2];
        int n = 0;
        if (done < head.size()) parts[n++] = {const_cast<char*>(head.data() + done), head.size() - done};
        const std::size_t inBody = done < head.size() ? 0 : done - head.size();
        if (inBody < body.size()) parts[n++] = {const_cast<char*>(body.data() + inBody), body.size() - inBody};
        msghdr m{};
        m.msg_iov = parts;
        m.msg_iovlen = static_cast<std::size_t>(n);
        const ssize_t sent = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

// Reads what is there; 0 at the end, at the request's deadline, or once the
// server stops.
ssize_t readSome(int fd, char* buf, std::size_t size, Clock::time_point deadline, const std::atomic<bool>& stopping) {
    while (!stopping) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
        if (ready < 0 && errno != EINTR) return 0;
        if (ready <= 0) continue;
        ssize_t n;
        do n = ::recv(fd, buf, size, 0);
        while (n < 0 && errno == EINTR);
        return n < 0 ? 0 : n;
    }
    return 0;
}

void reply(int fd, const Response& res) {
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
    head += "Content-Type: " + res.type + "\r\nContent-Length: " + std::to_string(res.body.size()) +
            "\r\nConnection: close\r\n";
    for (const auto& [name, value] : res.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    sendAll(fd, head, res.body);
}

// After an answer given before the body was read: takes what the client
// still sends for a moment, so that closing does not reset the connection
// before the client has read the answer.
void drain(int fd) {
    ::shutdown(fd, SHUT_WR);
    char buf[65536];
    std::size_t total = 0;
    while (total < (std::size_t{64} << 20)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
}

Response plain(int status, const std::string& text) {
    Response r;
    r.status = status;
    r.body = text + "\n";
    return r;
}

// The query of a request target (after its '?'), decoded, into req.query.
void parseQuery(const std::string& target, std::size_t q, Request& req) {
    std::size_t start = q + 1;
    while (start <= target.size()) {
        const auto amp = target.find('&', start);
        const std::string part = target.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const auto eq = part.find('=');
        if (!part.empty())
            req.query[decode(part.substr(0, eq))] = eq == std::string::npos ? std::string() : decode(part.substr(eq + 1));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
}

// The request line: method, path and query. False when it is not the line
// of an HTTP/1 request.
bool parseRequestLine(const std::string& line, Request& req) {
    const auto s1 = line.find(' ');
    const auto s2 = s1 == std::string::npos ? std::string::npos : line.find(' ', s1 + 1);
    if (s2 == std::string::npos || line.compare(s2 + 1, 7, "HTTP/1.") != 0) return false;
    req.method = line.substr(0, s1);
    const std::string target = line.substr(s1 + 1, s2 - s1 - 1);
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) parseQuery(target, q, req);
    return true;
}

// The header lines of the head, from the end of the request line
// (lineEnd) to the empty line (end). False when a line has no name or a
// Host or Content-Length comes twice (which could mean two things).
bool parseHeaders(const std::string& head, std::size_t lineEnd, std::size_t end, Request& req) {
    while (lineEnd < end) {
        const std::size_t next = head.find("\r\n", lineEnd + 2);
        const std::string line = head.substr(lineEnd + 2, next - lineEnd - 2);
        lineEnd = next;
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return false;
        const std::string name = lower(line.substr(0, colon));
        if (req.headers.count(name) && (name == "host" || name == "content-length")) return false;
        req.headers[name] = trim(line.substr(colon + 1));
    }
    return true;
}

// The body's length from Content-Length (0 without it); false when it is
// not a plain number of at most 12 digits.
bool bodyLength(const Request& req, std::size_t& length) {
    length = 0;
    const std::string cl = req.header("content-length");
    if (cl.empty()) return true;
    if (cl.size() > 12 || cl.find_first_not_of("0123456789") != std::string::npos) return false;
    length = static_cast<std::size_t>(std::stoull(cl));
    return true;
}

enum class Head { complete, closed, tooLarge };

// Reads until the empty line that ends the head; `end` is where it starts.
// What came after it (the start of the body) stays in data.
Head readHead(int fd, Clock::time_point deadline, const std::atomic<bool>& stopping, std::string& data,
              std::size_t& end) {
    char buf[16384];
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHead) return Head::tooLarge;
        const ssize_t n = readSome(fd, buf, sizeof buf, deadline, stopping);
        if (n <= 0) return Head::closed;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return end > kMaxHead ? Head::tooLarge : Head::complete;
}

// Reads the body up to `length` bytes; false when the connection ended
// (or the deadline passed) first.
bool readBody(int fd, Clock::time_point deadline, const std::atomic<bool>& stopping, std::size_t length,
              std::string& body) {
    char buf[16384];
    if (body.size() > length) body.resize(length);
    while (body.size() < length) {
        const ssize_t n = readSome(fd, buf, std::min(sizeof buf, length - body.size()), deadline, stopping);
        if (n <= 0) return false;
        body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string Request::header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

std::string Request::param(const std::string& name) const {
    const auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

int Server::bind(int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw Failure(std::string("can't open a socket: ") + std::strerror(errno));
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        const std::string why = std::strerror(errno);
        ::close(listener_);
        listener_ = -1;
        throw Failure("can't listen on 127.0.0.1" + (port ? ":" + std::to_string(port) : std::string()) + ": " + why);
    }
    return ntohs(a.sin_port);
}

void Server::reading(int fd, bool on) {
    std::lock_guard<std::mutex> lock(readingMutex_);
    if (on)
        reading_[fd] = Clock::now();
    else
        reading_.erase(fd);
}

// Ends the connection that has been reading its request the longest (its
// thread sees the end of the stream and closes it). False when every
// connection is past its request, being answered.
bool Server::dropSlowest() {
    std::lock_guard<std::mutex> lock(readingMutex_);
    auto oldest = reading_.end();
    for (auto it = reading_.begin(); it != reading_.end(); ++it)
        if (oldest == reading_.end() || it->second < oldest->second) oldest = it;
    if (oldest == reading_.end()) return false;
    ::shutdown(oldest->first, SHUT_RDWR);
    reading_.erase(oldest);
    return true;
}

void Server::serve(const volatile std::sig_atomic_t& stop) {
    while (!stop) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Answers go out whole as soon as they are written: the last part
        // of one never waits for the client to acknowledge the rest.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Full: a slow sender makes room; the ones already dropped may still
        // be on their way out, up to as many again.
        if (open_ >= maxConnections && (open_ >= 2 * maxConnections || !dropSlowest())) {
            reply(fd, plain(503, "The bench is busy"));
            ::close(fd);
            continue;
        }
        ++open_;
        std::thread([this, fd] {
            try {
                answer(fd);
            } catch (...) {
            }
            ::close(fd);
            --open_;
        }).detach();
    }
    ::close(listener_);
    listener_ = -1;
    // Connections still reading give up; a request being answered finishes.
    stopping_ = true;
    while (open_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Server::answer(int fd) {
    // An answer before the body is read.
    const auto refuse = [fd](const Response& res) {
        reply(fd, res);
        drain(fd);
    };
    // The whole request, head and body, within the deadline.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(requestDeadlineMs);
    reading(fd, true);
    struct Done {
        Server* s;
        int fd;
        ~Done() { s->reading(fd, false); }
    } done{this, fd};
    std::string data;
    std::size_t end = std::string::npos;
    const Head head = readHead(fd, deadline, stopping_, data, end);
    if (head == Head::closed) return;
    if (head == Head::tooLarge) return refuse(plain(431, "Request headers too large"));
    Request req;
    const std::size_t lineEnd = data.find("\r\n");
    if (!parseRequestLine(data.substr(0, lineEnd), req) || !parseHeaders(data, lineEnd, end, req))
        return refuse(plain(400, "Bad request"));

    Response res;
    if (admit && !admit(req, res)) return refuse(res);

    // The body: Content-Length only, within the bound.
    if (req.headers.count("transfer-encoding")) return refuse(plain(411, "Send a Content-Length"));
    std::size_t length = 0;
    if (!bodyLength(req, length)) return refuse(plain(400, "Bad request"));
    if (length > maxBody) return refuse(plain(413, "The request is too large"));
    req.body = data.substr(end + 4);
    if (!readBody(fd, deadline, stopping_, length, req.body)) return;
    reading(fd, false);

    const auto route = routes_.find({req.method, req.path});
    if (route == routes_.end()) return reply(fd, plain(404, "Not found"));
    try {
        route->second(req, res);
    } catch (const std::exception& e) {
        res = plain(500, e.what());
    }
    reply(fd, res);
}

}  // namespace bwk::cli::http
