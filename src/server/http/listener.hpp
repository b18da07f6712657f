// Internal to the HTTP layer: the listener's state, which its connections
// share. They read their limits from it, queue their requests into it for the
// main thread and leave it once the main thread is done with them.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "server/http/http_server.hpp"

namespace vt::server {

struct HttpServer::Impl {
  HttpOptions options;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  boost::asio::ip::tcp::acceptor acceptor{io};
  boost::asio::steady_timer retry_timer{io};
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::variant<Exchange, std::string>> queue;
  // Connections whose request is with the main thread (queued, being
  // answered, or taken over); the rest are kept alive by their pending I/O.
  std::unordered_set<std::shared_ptr<Connection>> with_main;

  void wait_accept();
  void on_readable(const boost::beast::error_code& ec);
  void start_connection(int fd, const sockaddr_storage& addr);
  void enqueue(Exchange exchange, std::shared_ptr<Connection> conn);
  void release(const std::shared_ptr<Connection>& conn);
  void fatal(std::string message);
};

}  // namespace vt::server
