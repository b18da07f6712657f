// Internal to the HTTP layer: one accepted connection, from reading a request
// head, through the body the main thread asks for, to the reply or the layer's
// own error, and on to the next request or the close.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <future>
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

namespace vt::server {

struct Connection : std::enable_shared_from_this<Connection> {
  HttpServer::Impl* server;
  boost::asio::ip::tcp::socket socket;
  boost::asio::steady_timer timer;
  boost::beast::flat_buffer buffer;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser;
  std::string peer;
  std::array<char, 4096> scratch{};

  unsigned generation = 0;  // tells a stale time-out apart from the current one
  bool timed_out = false;
  bool closed = false;

  // The current request.
  unsigned version = 11;
  bool is_head = false;
  bool expects_continue = false;
  bool continue_sent = false;
  bool body_taken = false;
  std::string body_cache;
  unsigned body_failure = 0;  // a status the layer answers in place of the program's reply
  bool body_lost = false;     // the connection failed while the body was read
  // The whole body must have arrived by then, however it trickles in.
  std::chrono::steady_clock::time_point body_deadline;
  std::atomic<bool> main_done{false};

  Connection(HttpServer::Impl* s, boost::asio::ip::tcp::socket sock, std::string peer_addr)
      : server(s), socket(std::move(sock)), timer(socket.get_executor()), peer(std::move(peer_addr)) {}

  template <class F>
  void post(F&& f) {
    if (server->stopped.load()) return;
    boost::asio::post(socket.get_executor(), std::forward<F>(f));
  }

  // A deadline for the operation about to start; on expiry the socket's
  // pending operation is cancelled and completes with timed_out set.
  void arm(std::chrono::milliseconds d);
  void arm_until(std::chrono::steady_clock::time_point t);
  // Ends the deadline; true when the operation ended by it.
  bool disarm();

  void close();
  // Stops sending, then reads what the client still sends until it closes or
  // a short while passes, so the last reply is not lost to a reset.
  void linger_close();
  void linger_read();

  void read_head();
  // What has arrived and not yet been parsed.
  std::string_view buffered() const;
  // The parser refuses every version it cannot hold in one digit each
  // (HTTP/10.0) as malformed; a request line that is well formed apart from
  // naming such a version deserves 505, not 400.
  bool names_other_version() const;
  void on_head(boost::beast::error_code ec);

  // Main thread: the whole body, read once (later calls give it again);
  // failed tells whether it could not be read.
  std::string read_body_from_main(bool& failed);
  void start_body(std::chrono::steady_clock::time_point deadline, std::promise<std::string>& done);
  void read_body_some(std::promise<std::string>& done);
  void finish_body(std::promise<std::string>& done);
  // The body could not be read: the program sees an empty body, and the
  // client gets the layer's own error (or nothing, when it has gone).
  void body_failed(unsigned status, std::promise<std::string>& done);

  void send_reply(Reply reply);
  // Reads and drops the rest of a body the program did not read, so that the
  // next request on the connection starts at its head.
  void drain_body();
  void send_error(unsigned status, std::string_view text);

  // The writer behind a connection the main thread has taken over.
  struct RawState;
  RawConnection take_over_from_main();
};

}  // namespace vt::server
