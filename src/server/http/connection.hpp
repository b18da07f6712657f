// Internal to the HTTP layer: one accepted connection, from reading a request
// head, through the body the main thread asks for, to the reply or the layer's
// own error, and on to the next request or the close.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server/http/http.hpp"
#include "server/http/listener.hpp"
#include "server/http/request_parser.hpp"

namespace vt::server {

struct Connection;

// The connection's socket as Beast's reads and writes see it. The deadline
// holds whatever the peer sends: a read or write started past it fails at
// once, and the timer cancels one still pending when it passes, so a composed
// operation between two reads at that moment cannot read on. Beast's own
// stream time-outs would do the same but close the socket, and with it the
// 408 that a slow head or body still gets.
struct DeadlineStream {
  Connection* conn;

  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  executor_type get_executor() const;

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler);
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler);

  bool past_deadline() const;
  template <class Handler>
  void fail_now(Handler&& handler);
};

struct Connection : std::enable_shared_from_this<Connection> {
  using Clock = std::chrono::steady_clock;

  HttpServer::Impl* server;
  boost::asio::ip::tcp::socket socket;
  boost::asio::steady_timer timer;
  DeadlineStream stream{this};
  // Bounded: the parser does not limit a chunk-size line, its extensions or
  // the trailer, so the buffer does; they must fit in it as a head must.
  boost::beast::flat_buffer buffer;
  std::optional<RequestParser> parser;
  std::string peer;
  std::array<char, 4096> scratch{};

  Clock::time_point deadline = Clock::time_point::max();
  unsigned generation = 0;  // tells a stale time-out apart from the current one
  bool timed_out = false;
  bool closed = false;

  // The current request.
  std::size_t head_left = 0;  // what the parser may still take of the head
  unsigned version = 11;
  bool is_head = false;
  bool expects_continue = false;
  bool continue_sent = false;
  bool body_taken = false;
  std::string body_cache;
  unsigned body_failure = 0;  // a status the layer answers in place of the program's reply
  bool body_lost = false;     // the connection failed while the body was read
  // The whole body must have arrived by then, however it trickles in.
  Clock::time_point body_deadline;
  std::atomic<bool> main_done{false};

  Connection(HttpServer::Impl* s, boost::asio::ip::tcp::socket sock, std::string peer_addr)
      : server(s),
        socket(std::move(sock)),
        timer(socket.get_executor()),
        buffer(s->options.max_head),
        peer(std::move(peer_addr)) {}

  template <class F>
  void post(F&& f) {
    if (server->stopped.load()) return;
    boost::asio::post(socket.get_executor(), std::forward<F>(f));
  }

  // The deadline for the operations about to start, until disarm.
  void arm(std::chrono::milliseconds d);
  void arm_until(Clock::time_point t);
  // Ends the deadline; true when it passed.
  bool disarm();

  void close();
  // Stops sending, then reads what the client still sends until it closes or
  // a short while passes, so the last reply is not lost to a reset.
  void linger_close();
  void linger_read();

  void read_head();
  void read_head_some();
  // Gives the parser what has arrived of the head, never more than the head
  // may still take.
  void parse_head();
  // What has arrived and not yet been parsed.
  std::string_view buffered() const;
  // The parser refuses every version it cannot hold in one digit each
  // (HTTP/10.0) as malformed; a request line that is well formed apart from
  // naming such a version deserves 505, not 400.
  bool names_other_version() const;
  void on_head(boost::beast::error_code ec);

  // What the main thread gets of a body.
  struct Body {
    std::string text;
    bool failed = false;
  };
  using BodyGiver = Handoff<Body>::Giver;

  // Main thread: the whole body, read once (later calls give it again);
  // failed tells whether it could not be read.
  std::string read_body_from_main(bool& failed);
  void start_body(Clock::time_point deadline, const std::shared_ptr<BodyGiver>& done);
  void read_body_some(std::shared_ptr<BodyGiver> done);
  void finish_body(BodyGiver& done);
  // The body could not be read: the program sees an empty body, and the
  // client gets the layer's own error (or nothing, when it has gone).
  void body_failed(unsigned status, BodyGiver& done);

  void send_reply(Reply reply);
  // Reads and drops the rest of a body the program did not read, so that the
  // next request on the connection starts at its head.
  void drain_body();
  void send_error(unsigned status, std::string_view text);

  // The writer behind a connection the main thread has taken over.
  struct RawState;
  RawConnection take_over_from_main();
};

inline DeadlineStream::executor_type DeadlineStream::get_executor() const { return conn->socket.get_executor(); }

inline bool DeadlineStream::past_deadline() const { return Connection::Clock::now() >= conn->deadline; }

template <class Handler>
void DeadlineStream::fail_now(Handler&& handler) {
  conn->timed_out = true;
  boost::beast::error_code ec = boost::beast::error::timeout;
  boost::asio::post(get_executor(),
                    boost::beast::bind_front_handler(std::forward<Handler>(handler), ec, std::size_t{0}));
}

template <class Buffers, class Handler>
void DeadlineStream::async_read_some(const Buffers& buffers, Handler&& handler) {
  if (past_deadline()) return fail_now(std::forward<Handler>(handler));
  conn->socket.async_read_some(buffers, std::forward<Handler>(handler));
}

template <class Buffers, class Handler>
void DeadlineStream::async_write_some(const Buffers& buffers, Handler&& handler) {
  if (past_deadline()) return fail_now(std::forward<Handler>(handler));
  conn->socket.async_write_some(buffers, std::forward<Handler>(handler));
}

}  // namespace vt::server
