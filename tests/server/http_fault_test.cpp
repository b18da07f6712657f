// The HTTP layer when allocations fail on its I/O threads. This program
// replaces the global allocator so that chosen allocations fail; run for
// each allocation the I/O threads make in turn, whatever it was for, the main
// thread's wait on that connection ends, the connection ends, and the server
// goes on accepting and answering, or, when it cannot wait for connections
// any more, says so.
#include <sys/socket.h>

#include <gtest/gtest.h>

// The replaced allocator frees with free() what it took with malloc().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/http/http_server.hpp"
#include "test_util.hpp"

namespace {

// Allocations on threads not marked exempt (the I/O threads) are counted
// once armed; those numbered first to first + span - 1 fail, and none other.
// Or, while fail_all is set, every one of them fails, whatever its size.
std::atomic<long> g_first{-1};
std::atomic<long> g_span{1};
std::atomic<long> g_seen{0};
std::atomic<bool> g_fail_all{false};
thread_local bool t_exempt = false;

bool fail_this_allocation() {
  if (t_exempt) return false;
  long first = g_first.load(std::memory_order_relaxed);
  if (first < 0) return false;
  long i = g_seen.fetch_add(1);
  return i >= first && i < first + g_span.load(std::memory_order_relaxed);
}

// Only blocks of this size or more are failed: buffers, bodies, replies, the
// operations that Beast and asio allocate when a read, write or wait starts,
// and the handlers they queue, all of which fail cleanly to their callers.
// Asio's smallest bookkeeping blocks (strands, executors) are spared: asio
// itself does not survive every failure among them (some happen inside
// noexcept functions).
constexpr std::size_t kSmallestFailed = 96;

void* allocate(std::size_t n) {
  if (g_fail_all.load(std::memory_order_relaxed) && !t_exempt) return nullptr;
  if (n >= kSmallestFailed && fail_this_allocation()) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace vt::server {
namespace {

using namespace std::chrono_literals;
using test::Client;

// A fresh connection sends `request` (which asks to close after its reply);
// true when the server ends the connection within the bound, false when it
// leaves it hanging.
bool ends(std::uint16_t port, const std::string& request) {
  Client c;
  c.timeout = 5s;
  if (!c.connect("127.0.0.1", port)) return true;  // refused: ended too
  c.send(request);
  return c.ended_by_peer();
}

// The replies a fresh connection gets to `requests` (the last asks to close
// after its reply), and whether the server then ended it within the bound.
struct Outcome {
  std::vector<std::string> replies;
  bool ended = false;
};
Outcome replies_to(std::uint16_t port, const std::string& requests) {
  Client c;
  c.timeout = 5s;
  if (!c.connect("127.0.0.1", port)) return {{}, true};
  c.send(requests);
  Outcome o;
  while (auto r = c.read_response()) o.replies.push_back(r->body);
  o.ended = c.ended_by_peer();
  return o;
}

// Runs a server whose loop answers "{url} [{body}]" (reading the body of
// /body), and streams two events to /stream. When the listener says it
// cannot go on, the loop ends and the server goes, as serve's process does,
// and with it every connection.
struct FaultServer {
  std::mutex mutex;  // over replacing `server`, which only the loop does
  std::unique_ptr<HttpServer> server;
  std::uint16_t port = 0;
  int listen_fd = -1;
  std::thread loop;
  std::promise<void> loop_done;
  std::atomic<bool> body_failed{false};
  std::atomic<bool> listener_failed{false};

  explicit FaultServer(HttpOptions options) {
    auto bound = HttpServer::bind("127.0.0.1:0", options);
    if (!std::holds_alternative<std::unique_ptr<HttpServer>>(bound)) return;
    server = std::move(std::get<std::unique_ptr<HttpServer>>(bound));
    port = server->local_port();
    listen_fd = server->listen_fd();
    server->start();
    loop = std::thread([this] {
      t_exempt = true;
      while (true) {
        auto next = server->next();
        if (auto* error = std::get_if<std::string>(&next)) {
          if (error->starts_with("accepting connections failed: ")) {
            listener_failed = true;
            std::lock_guard lock(mutex);
            server.reset();
          }
          break;
        }
        Exchange& ex = std::get<Exchange>(next);
        if (ex.request.url == "/stream") {
          RawConnection raw = ex.request.take_over();
          raw.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
          raw.write("data: one\n\n");
          raw.write("data: two\n\n");
          continue;
        }
        std::string body;
        if (ex.request.url == "/body") {
          body = ex.request.read_body();
          if (ex.request.body_failed()) body_failed = true;
        }
        ex.respond(Reply{200, {{"Content-Type", "text/plain"}}, ex.request.url + " [" + body + "]"});
      }
      loop_done.set_value();
    });
  }

  ~FaultServer() {
    if (loop.joinable()) {
      stop_server();
      loop.join();
    }
  }

  void stop_server() {
    std::lock_guard lock(mutex);
    if (server) server->stop();
  }

  // Stops the server; false when its loop still waits afterwards.
  bool stop() {
    stop_server();
    if (loop_done.get_future().wait_for(10s) != std::future_status::ready) return false;
    loop.join();
    return true;
  }
};

// Whatever allocation fails, and a run of them: for each count of failures
// in a row, each allocation the scenario makes on the I/O threads is the
// first to fail in turn, until a run makes no such allocation. With one I/O
// thread the allocations come in nearly the same order each run (how the
// client's bytes fall into reads still moves them by a few), so the runs
// meet nearly every place; with four they interleave differently each time.
TEST(LayerFaults, AFailedAllocationOnAnIoThreadEndsOnlyItsConnection) {
  t_exempt = true;
  // Large enough that reading it grows the buffer and the body; followed on
  // the same connection by a request that must never be answered once the
  // body could not be had.
  const std::string body_request = test::post_request("/body", std::string(100000, 'b')) +
                                   test::get_request("/next", "Connection: close\r\n");
  const std::string stream_request = test::get_request("/stream", "Connection: close\r\n");
  const std::string plain_request = test::get_request("/plain", "Connection: close\r\n");
  struct Setting {
    unsigned threads;
    long span;
  };
  for (const Setting setting : {Setting{4, 1}, Setting{1, 1}, Setting{1, 2}}) {
    SCOPED_TRACE("I/O threads " + std::to_string(setting.threads) + ", failures in a row " +
                 std::to_string(setting.span));
    HttpOptions options;
    options.threads = setting.threads;
    g_span = setting.span;
    bool covered = false;
    long armed = 0;
    int listener_ends = 0;
    for (; armed < 5000 && !covered; ++armed) {
      FaultServer s(options);
      ASSERT_NE(s.port, 0);
      g_seen = 0;
      g_first = armed;
      Outcome body = replies_to(s.port, body_request);
      bool stream_ended = ends(s.port, stream_request);
      bool plain_ended = ends(s.port, plain_request);
      g_first = -1;
      covered = g_seen.load() <= armed;  // the scenario made fewer allocations
      EXPECT_TRUE(body.ended) << "allocation " << armed << ": a body request left hanging";
      EXPECT_TRUE(stream_ended) << "allocation " << armed << ": a stream left hanging";
      EXPECT_TRUE(plain_ended) << "allocation " << armed << ": a request left hanging";
      if (s.body_failed) {
        for (const std::string& reply : body.replies)
          EXPECT_FALSE(reply.starts_with("/next")) << "allocation " << armed
                                                   << ": a connection whose body failed took a further request";
      }

      // The loop is free and the listener still accepts, or it has said
      // that it cannot.
      Client after;
      after.timeout = 5s;
      std::optional<test::WireResponse> r;
      if (after.connect("127.0.0.1", s.port) && after.send(test::get_request("/after"))) r = after.read_response();
      bool answered = r && r->body == "/after []";
      EXPECT_TRUE(answered || s.listener_failed) << "allocation " << armed << ": the server stopped answering";
      if (s.listener_failed) ++listener_ends;
      // A refused wait for connections is tried again after a pause: one
      // failure alone never ends accepting.
      if (setting.span == 1) {
        EXPECT_FALSE(s.listener_failed) << "allocation " << armed << ": one failure ended the listener";
      }

      if (!s.stop()) {
        // A main thread that waits for good cannot be joined; end here rather than hang.
        std::fprintf(stderr, "allocation %ld: the main thread still waits after stop()\n", armed);
        std::_Exit(1);
      }
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_TRUE(covered) << "the scenario still failed allocations after " << armed;
    // Two failures in a row meet the wait for connections and the pause
    // after it at least once.
    if (setting.span == 2) {
      EXPECT_GE(listener_ends, 1);
    }
    std::fprintf(stderr,
                 "I/O threads %u, failures in a row %ld: failed from each of the first %ld allocations on the "
                 "I/O threads in turn; the listener ended %d times\n",
                 setting.threads, setting.span, armed - 1, listener_ends);
    if (::testing::Test::HasFailure()) break;
  }
}

// When accepting ends for a reason of its own and there is no memory left
// even for its error, next() still says that it ended.
TEST(LayerFaults, AListenerThatEndsWithoutMemorySaysSo) {
  t_exempt = true;
  FaultServer s(HttpOptions{});
  ASSERT_NE(s.port, 0);
  g_fail_all = true;
  ::shutdown(s.listen_fd, SHUT_RD);  // accept() now fails for good
  bool ended = s.loop_done.get_future().wait_for(10s) == std::future_status::ready;
  g_fail_all = false;
  EXPECT_TRUE(ended) << "the loop still waits";
  EXPECT_TRUE(s.listener_failed);
  if (!ended) std::_Exit(1);  // the loop cannot be joined
}

}  // namespace
}  // namespace vt::server
