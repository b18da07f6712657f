// The HTTP layer when an allocation fails on one of its I/O threads. This
// program replaces the global allocator so that one chosen allocation fails;
// run for each allocation the I/O threads make in turn, whatever it was for,
// the main thread's wait on that connection ends, the connection ends, and
// the server goes on accepting and answering.
#include <gtest/gtest.h>

// The replaced allocator frees with free() what it took with malloc().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>

#include "server/http/http_server.hpp"
#include "test_util.hpp"

namespace {

// Allocations on threads not marked exempt (the I/O threads) count down from
// the armed number;
// the one that finds it at zero fails, and none after it.
std::atomic<long> g_countdown{-1};
thread_local bool t_exempt = false;

bool fail_this_allocation() {
  if (t_exempt) return false;
  long n = g_countdown.load(std::memory_order_relaxed);
  while (n >= 0) {
    if (g_countdown.compare_exchange_weak(n, n - 1)) return n == 0;
  }
  return false;
}

// Only blocks of this size or more are failed: buffers, bodies, replies, and
// the operations that Beast and asio allocate when a read or write starts,
// all of which fail cleanly to their callers. Asio's small bookkeeping blocks
// (executors, strands, handlers queued) are spared: asio itself does not
// survive every failure among them (some happen inside noexcept functions).
constexpr std::size_t kSmallestFailed = 256;

void* allocate(std::size_t n) {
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

TEST(LayerFaults, AFailedAllocationOnAnIoThreadEndsOnlyItsConnection) {
  t_exempt = true;
  // Large enough that reading it grows the buffer and the body.
  const std::string body_request = test::post_request("/body", std::string(100000, 'b'), "Connection: close\r\n");
  const std::string stream_request = test::get_request("/stream", "Connection: close\r\n");
  const std::string plain_request = test::get_request("/plain", "Connection: close\r\n");
  bool covered = false;
  long armed = 0;
  for (; armed < 5000 && !covered; ++armed) {
    auto bound = HttpServer::bind("127.0.0.1:0");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<HttpServer>>(bound));
    auto server = std::move(std::get<std::unique_ptr<HttpServer>>(bound));
    server->start();
    std::uint16_t port = server->local_port();
    std::promise<void> loop_done;
    std::thread loop([&] {
      t_exempt = true;
      while (true) {
        auto next = server->next();
        if (!std::holds_alternative<Exchange>(next)) break;
        Exchange& ex = std::get<Exchange>(next);
        if (ex.request.url == "/stream") {
          RawConnection raw = ex.request.take_over();
          raw.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
          raw.write("data: one\n\n");
          raw.write("data: two\n\n");
        } else {
          std::string body = ex.request.url == "/body" ? ex.request.read_body() : "";
          ex.respond(Reply{200, {{"Content-Type", "text/plain"}}, "[" + body + "]"});
        }
      }
      loop_done.set_value();
    });

    g_countdown = armed;
    bool body_ended = ends(port, body_request);
    bool stream_ended = ends(port, stream_request);
    bool plain_ended = ends(port, plain_request);
    covered = g_countdown.exchange(-1) >= 0;  // the scenario made fewer allocations
    EXPECT_TRUE(body_ended) << "allocation " << armed << ": a body request left hanging";
    EXPECT_TRUE(stream_ended) << "allocation " << armed << ": a stream left hanging";
    EXPECT_TRUE(plain_ended) << "allocation " << armed << ": a request left hanging";

    // The loop is free and the listener still accepts.
    Client after;
    after.timeout = 5s;
    ASSERT_TRUE(after.connect("127.0.0.1", port));
    ASSERT_TRUE(after.send(test::get_request("/after")));
    auto r = after.read_response();
    EXPECT_TRUE(r && r->body == "[]") << "allocation " << armed << ": the server stopped answering";

    server->stop();
    if (loop_done.get_future().wait_for(10s) != std::future_status::ready) {
      // A main thread that waits for good cannot be joined; end here rather than hang.
      std::fprintf(stderr, "allocation %ld: the main thread still waits after stop()\n", armed);
      std::_Exit(1);
    }
    loop.join();
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(covered) << "the scenario still failed allocations after " << armed;
  std::fprintf(stderr, "failed each of the first %ld allocations on the I/O threads in turn\n", armed - 1);
}

}  // namespace
}  // namespace vt::server
