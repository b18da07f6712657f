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
  // First, so that they outlive the io_context: the handlers it still holds
  // when it goes end their main-thread waits under this mutex.
  std::mutex mutex;
  std::condition_variable ready;   // the queue
  std::condition_variable handed;  // a main-thread wait ended (Handoff)
  std::atomic<bool> stopped{false};

  HttpOptions options;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  boost::asio::ip::tcp::acceptor acceptor{io};
  boost::asio::steady_timer retry_timer{io};
  std::vector<std::thread> threads;

  std::deque<std::variant<Exchange, std::string>> queue;
  // Accepting ended, but its error found no memory to be queued in: next()
  // says so once the queue is empty.
  bool unqueued_failure = false;
  // Connections whose request is with the main thread (queued, being
  // answered, or taken over); the rest are kept alive by their pending I/O.
  std::unordered_set<std::shared_ptr<Connection>> with_main;

  // Waits for the next connection. Neither this nor what it leads to ever
  // leaves the listener with nothing waiting while it runs: a wait that
  // cannot be set up is tried again after a pause, and when not even the
  // pause can be had, accepting ends with its error.
  void wait_accept() noexcept;
  void retry_accept() noexcept;
  void on_readable(const boost::beast::error_code& ec) noexcept;
  // Drops the connection (closing the descriptor) when it cannot be set up,
  // so that the listener goes on accepting.
  void start_connection(int fd, const sockaddr_storage& addr) noexcept;
  void enqueue(Exchange exchange, std::shared_ptr<Connection> conn);
  void release(const std::shared_ptr<Connection>& conn);
  // Ends accepting for good: next() hands out "accepting connections
  // failed: " and the error once the requests queued before are taken.
  void fatal(const boost::beast::error_code& ec) noexcept;
};

// A value the main thread waits for from a connection's strand. Every handler
// of the operation holds the giver; when its last copy goes without `give` (a
// handler threw, or the server stopped and dropped its handlers) the wait
// ends empty, as it does at once when the server stops. The waiter's state is
// shared, so a late handler never touches a wait that has returned.
template <class T>
class Handoff {
  struct Slot {
    HttpServer::Impl* server;
    std::optional<T> value;
    bool ended = false;

    void end(std::optional<T> v) {
      {
        std::lock_guard lock(server->mutex);
        if (ended) return;
        value = std::move(v);
        ended = true;
      }
      server->handed.notify_all();
    }
  };

 public:
  struct Giver {
    std::shared_ptr<Slot> slot;
    explicit Giver(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
    Giver(const Giver&) = delete;
    Giver& operator=(const Giver&) = delete;
    ~Giver() { slot->end(std::nullopt); }
    void give(T v) { slot->end(std::move(v)); }
  };

  explicit Handoff(HttpServer::Impl* server)
      : slot_(std::make_shared<Slot>(Slot{server, std::nullopt, false})),
        giver_(std::make_shared<Giver>(slot_)) {}

  // The one giver, to be captured by the strand's handlers.
  std::shared_ptr<Giver> giver() const { return giver_; }

  // Main thread: the value, or none when the operation failed without one or
  // the server stopped.
  std::optional<T> wait() {
    giver_.reset();  // from now on only the strand's handlers hold it
    HttpServer::Impl& s = *slot_->server;
    std::unique_lock lock(s.mutex);
    s.handed.wait(lock, [&] { return slot_->ended || s.stopped.load(); });
    return std::move(slot_->value);
  }

 private:
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<Giver> giver_;
};

}  // namespace vt::server
