// The HTTP front: connection threads accept connections, parse request heads
// and queue the requests in arrival order; the main thread takes them one at
// a time, reads a body when it needs one, and answers or takes the connection
// over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "server/http/http.hpp"

namespace vt::server {

// The largest request body accepted; a longer one is answered 413.
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
// The largest request head (request line, headers and the blank line after
// them); a longer head is answered 431. It bounds a connection's buffer too,
// so a chunk-size line with its extensions, or a trailer, longer than this is
// answered 400.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// The most header fields a request head may carry; more are answered 431.
// Each field costs a record of its own, so without this a head of many tiny
// fields would cost many times its bytes.
inline constexpr std::size_t kMaxHeaderFields = 100;

struct HttpOptions {
  // Time allowed for one request head to arrive; a partial head then gets 408.
  std::chrono::milliseconds head_timeout{30'000};
  // Time allowed for a whole request body (and the 100 Continue before it),
  // from the moment the program asks for it; past it the request gets 408.
  // The main thread waits for the body, so a trickling client must not be
  // able to hold it longer than this.
  std::chrono::milliseconds body_timeout{60'000};
  // Time allowed for writing one reply (or one piece on a taken-over
  // connection), and for skipping the rest of a body the program left unread.
  std::chrono::milliseconds io_timeout{60'000};
  std::size_t max_body = kMaxBodyBytes;
  std::size_t max_head = kMaxHeadBytes;
  std::size_t max_fields = kMaxHeaderFields;
  unsigned threads = 4;
  // Pause before accepting again after a transient accept failure (for
  // example, no descriptor left).
  std::chrono::milliseconds accept_retry{100};
};

struct Connection;

// One queued request and the way to answer it. An exchange dropped without an
// answer closes its connection.
struct Exchange {
  Request request;

  // Sends the reply; the layer adds Date, Server and the framing. Once the
  // connection was taken over, or a reply was sent, this does nothing.
  void respond(Reply reply);

  Exchange() = default;
  Exchange(Exchange&&) noexcept = default;
  Exchange& operator=(Exchange&&) noexcept = default;
  ~Exchange();

  std::weak_ptr<Connection> conn;
};

class HttpServer {
 public:
  // Binds "{host}:{port}" (an IPv4 address, a bracketed IPv6 address, or a
  // name to resolve, trying each address in turn) and listens with a backlog
  // of 128. On failure, the system error of the last address tried.
  static std::variant<std::unique_ptr<HttpServer>, std::string> bind(const std::string& address,
                                                                     HttpOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts the connection threads.
  void start();

  // Blocks for the next request in arrival order. When the listener cannot
  // accept any more, the requests queued before are handed out first, then
  // the error text, again on every later call. After stop, an error text.
  std::variant<Exchange, std::string> next();

  // Stops the threads; exchanges still held then answer nothing, and a wait
  // of the main thread for a body or a write ends at once, as a failure.
  void stop();

  std::uint16_t local_port() const;
  int listen_fd() const;

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vt::server
