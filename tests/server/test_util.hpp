// Helpers of the server tests: temporary directories, fake requests, and a
// small blocking HTTP client over real sockets with bounded waits.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/http/http.hpp"

namespace vt::server::test {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "vt-server-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    if (made == nullptr) std::abort();
    path = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
  std::string file(std::string_view name) const { return (path / name).string(); }
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A request as the layer would deliver it; the body is returned by read_body.
inline Request make_request(std::string method, std::string url, std::vector<Header> headers = {},
                            std::string peer = "127.0.0.1", std::string body = {}) {
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.peer = std::move(peer);
  req.read_body = [body] { return body; };
  req.take_over = [] { return RawConnection{[](std::string_view) { return true; }}; };
  return req;
}

inline std::optional<std::string> header_of(const Reply& r, std::string_view name) {
  for (const Header& h : r.headers) {
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return h.value;
  }
  return std::nullopt;
}

struct WireResponse {
  std::string status_line;
  unsigned status = 0;
  std::vector<Header> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const Header& h : headers) {
      if (h.name.size() == name.size() &&
          std::equal(h.name.begin(), h.name.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return h.value;
    }
    return std::nullopt;
  }
};

// One client connection; every read waits at most `timeout`.
struct Client {
  int fd = -1;
  std::string pending;
  std::chrono::milliseconds timeout{10'000};
  // When set, the socket's receive buffer, set before connecting: it also
  // fixes how far the server's writes can get ahead of the reads.
  int receive_buffer = 0;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& o) noexcept
      : fd(o.fd), pending(std::move(o.pending)), timeout(o.timeout), receive_buffer(o.receive_buffer) {
    o.fd = -1;
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }

  // Connects to host:port (each resolved address in turn); false on failure.
  bool connect(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      int s = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) continue;
      if (receive_buffer > 0) ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
      if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) {
        fd = s;
        break;
      }
      ::close(s);
    }
    freeaddrinfo(list);
    return fd >= 0;
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads more bytes into pending: >0 bytes read, 0 peer closed, -1 error or time-out.
  int fill() {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return -1;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return -1;
    pending.append(buf, static_cast<std::size_t>(n));
    return static_cast<int>(n);
  }

  // One response (replies without Content-Length read to the close). For a
  // HEAD request the announced body is not read.
  std::optional<WireResponse> read_response(bool head_request = false) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (fill() <= 0) return std::nullopt;
    }
    WireResponse r;
    std::string head = pending.substr(0, end);
    pending.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    r.status_line = head.substr(0, line_end);
    if (r.status_line.size() >= 12) r.status = static_cast<unsigned>(std::atoi(r.status_line.c_str() + 9));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.push_back({line.substr(0, colon), value});
      }
      pos = next + 2;
    }
    if (r.status == 100 || head_request) return r;
    if (auto len = r.header("Content-Length")) {
      std::size_t n = std::stoul(*len);
      while (pending.size() < n) {
        if (fill() <= 0) return std::nullopt;
      }
      r.body = pending.substr(0, n);
      pending.erase(0, n);
    } else {
      while (fill() > 0) {
      }
      r.body = std::move(pending);
      pending.clear();
    }
    return r;
  }

  // True when the server ends the connection, with a close or a reset,
  // within the time-out; what arrives before is kept in pending.
  bool ended_by_peer() {
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  // True when the server closes the connection (within the time-out) with
  // nothing more to read.
  bool closed_by_peer() {
    while (true) {
      int n = fill();
      if (n == 0) return pending.empty();
      if (n < 0) return false;
    }
  }
};

// A peer that keeps sending: `piece` again and again on a thread of its own
// (after an optional pause each time) until stopped or until the server has
// closed the connection for good. A full send buffer is waited out, never
// taken as the end.
struct Flood {
  int fd;
  std::string piece;
  std::chrono::microseconds pause;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};  // a send failed: the server closed the socket
  std::mutex mutex;
  std::condition_variable changed;
  std::thread thread;

  Flood(int socket_fd, std::string repeated, std::chrono::microseconds pause_each = {})
      : fd(socket_fd), piece(std::move(repeated)), pause(pause_each) {
    thread = std::thread([this] { run(); });
  }
  ~Flood() {
    stop = true;
    thread.join();
  }

  void run() {
    std::size_t offset = 0;
    while (!stop) {
      ssize_t n = ::send(fd, piece.data() + offset, piece.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
        continue;
      }
      if (n <= 0) {
        {
          std::lock_guard lock(mutex);
          ended = true;
        }
        changed.notify_all();
        return;
      }
      offset += static_cast<std::size_t>(n);
      if (offset == piece.size()) {
        offset = 0;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    }
  }

  // True once the server has closed the connection, waiting at most `bound`.
  bool ended_within(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, bound, [&] { return ended.load(); });
  }
};

// One request on a fresh connection.
inline std::optional<WireResponse> fetch(const std::string& host, std::uint16_t port, std::string_view raw,
                                         bool head_request = false) {
  Client c;
  if (!c.connect(host, port) || !c.send(raw)) return std::nullopt;
  return c.read_response(head_request);
}

inline std::string get_request(std::string_view url, std::string_view extra_headers = "") {
  std::string r = "GET ";
  r += url;
  r += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  r += extra_headers;
  r += "\r\n";
  return r;
}

inline std::string post_request(std::string_view url, std::string_view body, std::string_view extra_headers = "") {
  std::string r = "POST ";
  r += url;
  r += " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  r += extra_headers;
  r += "\r\n";
  r += body;
  return r;
}

// A port that was free a moment ago on 127.0.0.1.
inline std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::uint16_t port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

}  // namespace vt::server::test
