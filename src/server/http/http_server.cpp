/*
 * Binds a listening TCP socket and passes the requests the connection threads parse to the main
 * thread. bind resolves the address and listens on the first address that works; start keeps the
 * io context alive with a work guard, arms a readiness wait on the listener and runs the context
 * on the worker threads. There on_readable accepts sockets, and start_connection gives each one
 * its own strand and starts reading its head. Parsed requests come back through enqueue as
 * Exchanges in a mutex-guarded queue that next drains on the main thread, while with_main holds
 * their connections; a fatal accept error is queued as text behind them. stop wakes every waiter,
 * stops and joins the threads, then drops whatever is still queued or held.
 */
#include "server/http/http_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "common/check.hpp"
#include "server/http/connection.hpp"
#include "server/http/listener.hpp"

namespace vt::server {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

// Yields an empty string for any family other than IPv4 or IPv6, or when inet_ntop fails;
// INET6_ADDRSTRLEN is large enough for either form.
std::string peer_text(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    if (inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf) == nullptr) return "";
  } else if (addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf) == nullptr) return "";
  } else {
    return "";
  }
  return buf;
}

// Accept failures that pass: a connection that died in the queue, or a
// shortage (descriptors, memory, buffers) that frees up again.
bool transient_accept_error(int err) {
  switch (err) {
    case ECONNABORTED: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EPROTO:
    case EPERM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Five digits at most keeps the sum below 100000, so it cannot overflow before the range check;
// "08080" gives 8080, while "65536", "+80" and " 80" are refused.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

std::string gai_error(int rc) {
  // EAI_SYSTEM means the real cause is in errno, not in the resolver's own code.
  if (rc == EAI_SYSTEM) return std::strerror(errno);
  return gai_strerror(rc);
}

// Socket addresses for "{host}:{port}": an IPv4 address or a bracketed IPv6
// address is taken as it is; anything else is split at the last colon and the
// host resolved.
bool resolve(const std::string& address, std::vector<SockAddr>& out, std::string& error) {
  // The last colon is used, so "[::1]:8080" splits into host "[::1]" and port "8080".
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    error = "invalid socket address";
    return false;
  }
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  std::optional<std::uint16_t> port = parse_port(port_text);
  if (!port) {
    error = "invalid port value";
    return false;
  }

  SockAddr one;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&one.storage);
  // An IPv4 literal is used directly, without calling the resolver.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(*port);
    one.len = sizeof(sockaddr_in);
    out.push_back(one);
    return true;
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  // Brackets mark a numeric IPv6 address; when that parse fails, the bracketed text goes on to the
  // general lookup below unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    addrinfo numeric = hints;
    numeric.ai_family = AF_INET6;
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (getaddrinfo(inner.c_str(), port_text.c_str(), &numeric, &list) == 0 && list != nullptr) {
      std::memcpy(&one.storage, list->ai_addr, list->ai_addrlen);
      one.len = list->ai_addrlen;
      freeaddrinfo(list);
      out.push_back(one);
      return true;
    }
    if (list != nullptr) freeaddrinfo(list);
  }

  addrinfo* list = nullptr;
  // The port is already checked, hence AI_NUMERICSERV; with no family hint, the lookup may return
  // both IPv4 and IPv6 entries.
  int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &list);
  if (rc != 0) {
    error = gai_error(rc);
    return false;
  }
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // Other families are skipped, so the list can end up empty even though the lookup succeeded;
    // bind reports that case separately.
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    SockAddr entry;
    std::memcpy(&entry.storage, a->ai_addr, a->ai_addrlen);
    entry.len = a->ai_addrlen;
    out.push_back(entry);
  }
  freeaddrinfo(list);
  return true;
}

// What next() says when accepting ended without memory for its own text.
constexpr const char* kUnqueuedFailure = "accepting connections failed: Cannot allocate memory";

}  // namespace

void HttpServer::Impl::wait_accept() noexcept {
  try {
    // Waits only for readiness; on_readable then accepts with accept4 itself, so every descriptor
    // is created non-blocking and close-on-exec.
    acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) { on_readable(ec); });
  } catch (...) {
    // Nothing waits for connections now; the shortage (of memory) may pass.
    retry_accept();
  }
}

void HttpServer::Impl::retry_accept() noexcept {
  try {
    retry_timer.expires_after(options.accept_retry);
    // However the pause ends, something must wait for connections again.
    retry_timer.async_wait([this](beast::error_code) {
      if (!stopped.load()) wait_accept();
    });
  } catch (...) {
    // Not even the pause can be had: stop accepting for good, and say so,
    // rather than run on accepting nothing.
    fatal(make_error_code(boost::system::errc::not_enough_memory));
  }
}

void HttpServer::Impl::on_readable(const beast::error_code& ec) noexcept {
  if (stopped.load()) return;
  if (ec) {
    if (ec == net::error::operation_aborted) return;
    fatal(ec);
    return;
  }
  // Takes at most 64 connections per wake-up, so a flood cannot keep this handler running forever;
  // EINTR retries count toward the 64.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      start_connection(fd, addr);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    // The backlog is empty: fall through to arm the next wait.
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    // A transient failure pauses for accept_retry instead of spinning on the same error; any other
    // errno ends accepting through fatal.
    if (transient_accept_error(err)) {
      retry_accept();
      return;
    }
    fatal(beast::error_code(err, boost::system::system_category()));
    return;
  }
  wait_accept();
}

void HttpServer::Impl::start_connection(int fd, const sockaddr_storage& addr) noexcept {
  bool owned = false;  // once the socket holds the descriptor, dropping it closes it
  try {
    // Each connection runs on its own strand, so its handlers never run concurrently even with
    // several io threads.
    auto conn = std::make_shared<Connection>(this, tcp::socket(net::make_strand(io)), peer_text(addr));
    beast::error_code ec;
    conn->socket.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    owned = true;
    // Event streams write many small pieces; each should leave at once.
    conn->socket.set_option(tcp::no_delay(true), ec);
    // Reading starts on the connection's strand, and the lambda's copy of conn keeps it alive
    // until then.
    net::dispatch(conn->socket.get_executor(), [conn] { conn->read_head(); });
  } catch (const std::exception& e) {
    if (!owned) ::close(fd);
    std::fprintf(stderr, "dropped a connection: %s\n", e.what());
  }
}

void HttpServer::Impl::enqueue(Exchange exchange, std::shared_ptr<Connection> conn) {
  {
    // Both updates happen under one lock, so next never hands out an exchange before its
    // connection is held in with_main.
    std::lock_guard lock(mutex);
    with_main.insert(std::move(conn));
    queue.emplace_back(std::move(exchange));
  }
  ready.notify_one();
}

void HttpServer::Impl::release(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mutex);
  with_main.erase(conn);
}

void HttpServer::Impl::fatal(const beast::error_code& ec) noexcept {
  {
    std::lock_guard lock(mutex);
    try {
      // The error text stays at the front of the queue, so each later next returns it again;
      // nothing here re-arms the accept wait.
      queue.emplace_back("accepting connections failed: " + ec.message());
    } catch (...) {
      // With no memory for the text, the flag alone wakes next, which then returns the fixed
      // kUnqueuedFailure.
      unqueued_failure = true;
    }
  }
  ready.notify_one();
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

std::variant<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(const std::string& address,
                                                                       HttpOptions options) {
  std::vector<SockAddr> addrs;
  std::string error;
  if (!resolve(address, addrs, error)) return error;
  int last_err = 0;
  for (const SockAddr& a : addrs) {
    // Addresses are tried in resolver order, and the first one that binds and listens wins;
    // last_err keeps the errno of the last failure.
    int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.len) != 0 || ::listen(fd, 128) != 0) {
      last_err = errno;
      ::close(fd);
      continue;
    }
    auto impl = std::make_shared<Impl>();
    impl->options = options;
    beast::error_code ec;
    impl->acceptor.assign(a.storage.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    // An assign failure returns at once, without trying the remaining addresses.
    if (ec) {
      ::close(fd);
      return ec.message();
    }
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
  }
  // The resolver returned no IPv4 or IPv6 entry, so there is no errno to report.
  if (addrs.empty()) return std::string("could not resolve to any addresses");
  return std::string(std::strerror(last_err));
}

void HttpServer::start() {
  Impl& s = *impl_;
  // The work guard keeps io.run from returning while no handler is pending, such as between
  // connections.
  s.work.emplace(s.io.get_executor());
  s.wait_accept();
  unsigned n = std::max(1u, s.options.threads);
  for (unsigned i = 0; i < n; ++i) {
    try {
      // Threads run until stopped; when run returns while the context is not stopped, guard_thread
      // has reported a thrown handler and the loop runs the context again.
      s.threads.emplace_back([&s] {
        // A handler that throws is reported and the thread serves on.
        while (!s.stopped.load()) {
          guard_thread([&s] { s.io.run(); });
          if (s.io.stopped()) break;
        }
      });
    } catch (const std::system_error& e) {
      fail(std::string("failed to spawn thread: ") + e.what());
    }
  }
}

std::variant<Exchange, std::string> HttpServer::next() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mutex);
  // The predicate also checks stopped, so a stop that happens before this wait still ends it.
  s.ready.wait(lock, [&] { return !s.queue.empty() || s.stopped.load() || s.unqueued_failure; });
  // An empty queue means the wait ended through stop or through an error text that could not be
  // queued.
  if (s.queue.empty()) {
    if (s.stopped.load()) return std::string("the server was stopped");
    return std::string(kUnqueuedFailure);
  }
  auto& front = s.queue.front();
  // Requests queued before the error are still handed out in order first; the error itself is
  // never popped.
  if (auto* error = std::get_if<std::string>(&front)) return *error;  // stays for later calls
  Exchange ex = std::move(std::get<Exchange>(front));
  s.queue.pop_front();
  return ex;
}

void HttpServer::stop() {
  if (!impl_) return;
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    // Setting the flag under the mutex means a waiter in next either sees it in its predicate or
    // is already waiting when notify_all runs; a second call returns here.
    if (s.stopped.exchange(true)) return;
  }
  s.ready.notify_all();
  s.handed.notify_all();
  // Dropping the guard and stopping the context ends every run call, so the joins below finish.
  s.work.reset();
  s.io.stop();
  for (std::thread& t : s.threads) {
    if (t.joinable()) t.join();
  }
  // Queued exchanges and held connections are moved into locals and destroyed when stop returns,
  // after the mutex is released.
  decltype(s.queue) queue;
  decltype(s.with_main) with_main;
  {
    std::lock_guard lock(s.mutex);
    queue.swap(s.queue);
    with_main.swap(s.with_main);
  }
  beast::error_code ignored;
  s.acceptor.close(ignored);
}

std::uint16_t HttpServer::local_port() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Reports the port actually bound, including the one the system picked when bound with port 0;
  // any failure or other family gives 0.
  if (::getsockname(listen_fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

int HttpServer::listen_fd() const { return impl_->acceptor.native_handle(); }

}  // namespace vt::server
