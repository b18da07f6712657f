#include "server/http/http_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>

#include "common/check.hpp"

namespace vt::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr const char* kServerName = BOOST_BEAST_VERSION_STRING;
constexpr std::string_view kVersionText = "This server only supports HTTP versions 1.0 and 1.1";
// How long a closing connection keeps reading what the client still sends,
// so that the client sees the last reply instead of a reset.
constexpr std::chrono::milliseconds kLingerTime{2000};

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7],
                utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return buf;
}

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

// "HTTP/" with a major and a minor number of any number of digits, naming a
// version other than 1.0 and 1.1.
bool unsupported_version(std::string_view text) {
  if (!text.starts_with("HTTP/")) return false;
  text.remove_prefix(5);
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  // The digits without leading zeros ("" is zero); none for a part that is
  // not all digits.
  auto number = [](std::string_view digits) -> std::optional<std::string_view> {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : digits.substr(first);
  };
  std::optional<std::string_view> major = number(text.substr(0, dot));
  std::optional<std::string_view> minor = number(text.substr(dot + 1));
  if (!major || !minor) return false;
  return !(*major == "1" && (minor->empty() || *minor == "1"));
}

bool is_http_error(const beast::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_target).category();
}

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
  if (rc == EAI_SYSTEM) return std::strerror(errno);
  return gai_strerror(rc);
}

// Socket addresses for "{host}:{port}": an IPv4 address or a bracketed IPv6
// address is taken as it is; anything else is split at the last colon and the
// host resolved.
bool resolve(const std::string& address, std::vector<SockAddr>& out, std::string& error) {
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
  int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &list);
  if (rc != 0) {
    error = gai_error(rc);
    return false;
  }
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    SockAddr entry;
    std::memcpy(&entry.storage, a->ai_addr, a->ai_addrlen);
    entry.len = a->ai_addrlen;
    out.push_back(entry);
  }
  freeaddrinfo(list);
  return true;
}

}  // namespace

struct HttpServer::Impl {
  HttpOptions options;
  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{io};
  net::steady_timer retry_timer{io};
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::variant<Exchange, std::string>> queue;
  // Connections whose request is with the main thread (queued, being
  // answered, or taken over); the rest are kept alive by their pending I/O.
  std::unordered_set<std::shared_ptr<Connection>> with_main;

  void wait_accept();
  void on_readable(const beast::error_code& ec);
  void start_connection(int fd, const sockaddr_storage& addr);
  void enqueue(Exchange exchange, std::shared_ptr<Connection> conn);
  void release(const std::shared_ptr<Connection>& conn);
  void fatal(std::string message);
};

struct Connection : std::enable_shared_from_this<Connection> {
  HttpServer::Impl* server;
  tcp::socket socket;
  net::steady_timer timer;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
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
  std::atomic<bool> main_done{false};

  Connection(HttpServer::Impl* s, tcp::socket sock, std::string peer_addr)
      : server(s), socket(std::move(sock)), timer(socket.get_executor()), peer(std::move(peer_addr)) {}

  template <class F>
  void post(F&& f) {
    if (server->stopped.load()) return;
    net::post(socket.get_executor(), std::forward<F>(f));
  }

  // A deadline for the operation about to start; on expiry the socket's
  // pending operation is cancelled and completes with timed_out set.
  void arm(std::chrono::milliseconds d) {
    ++generation;
    timed_out = false;
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this(), g = generation](beast::error_code ec) {
      if (ec || g != self->generation) return;
      self->timed_out = true;
      beast::error_code ignored;
      self->socket.cancel(ignored);
    });
  }

  // Ends the deadline; true when the operation ended by it.
  bool disarm() {
    ++generation;
    timer.cancel();
    return timed_out;
  }

  void close() {
    if (closed) return;
    closed = true;
    disarm();
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Stops sending, then reads what the client still sends until it closes or
  // a short while passes, so the last reply is not lost to a reset.
  void linger_close() {
    if (closed) return;
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    arm(kLingerTime);
    linger_read();
  }

  void linger_read() {
    socket.async_read_some(net::buffer(scratch), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->close();
        return;
      }
      self->linger_read();
    });
  }

  void read_head() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(server->options.max_head));
    parser->body_limit(server->options.max_body);
    version = 11;
    is_head = false;
    expects_continue = false;
    continue_sent = false;
    body_taken = false;
    body_cache.clear();
    body_failure = 0;
    body_lost = false;
    main_done = false;
    arm(server->options.head_timeout);
    http::async_read_header(socket, buffer, *parser,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_head(ec);
                            });
  }

  // What has arrived and not yet been parsed.
  std::string_view buffered() const {
    auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // The parser refuses every version it cannot hold in one digit each
  // (HTTP/10.0) as malformed; a request line that is well formed apart from
  // naming such a version deserves 505, not 400.
  bool names_other_version() const {
    std::string_view text = buffered();
    std::size_t end = text.find("\r\n");
    if (end == std::string_view::npos) return false;
    std::string_view line = text.substr(0, end);
    std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos || line.find(' ') == space) return false;
    return unsupported_version(line.substr(space + 1));
  }

  void on_head(beast::error_code ec) {
    bool timed = disarm();
    if (ec) {
      if (timed) {
        // An idle keep-alive connection just closes; a head cut short gets 408.
        if (parser->got_some() || buffer.size() > 0) {
          send_error(408, "request timeout");
        } else {
          close();
        }
      } else if (ec == http::error::header_limit) {
        send_error(431, "request header fields too large");
      } else if (ec == http::error::body_limit) {
        send_error(413, "request body too large");
      } else if (ec == http::error::bad_version && names_other_version()) {
        is_head = buffered().starts_with("HEAD ");
        send_error(505, kVersionText);
      } else if (is_http_error(ec) && ec != http::error::end_of_stream &&
                 ec != http::error::partial_message) {
        send_error(400, "bad request");
      } else {
        close();
      }
      return;
    }

    auto& req = parser->get();
    is_head = req.method() == http::verb::head;
    version = req.version();
    if (version != 10 && version != 11) {
      version = 11;
      send_error(505, kVersionText);
      return;
    }
    auto expect = req.find(http::field::expect);
    if (expect != req.end()) {
      if (beast::iequals(expect->value(), "100-continue")) {
        // An HTTP/1.0 client cannot take an interim reply; it sends the body anyway.
        expects_continue = version == 11;
      } else {
        send_error(417, "expectation failed");
        return;
      }
    }

    Exchange ex;
    ex.request.method = std::string(req.method_string());
    ex.request.url = std::string(req.target());
    for (const auto& field : req) {
      ex.request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    ex.request.peer = peer;
    std::weak_ptr<Connection> weak = weak_from_this();
    auto failed = std::make_shared<bool>(false);
    ex.request.read_body = [weak, failed] {
      auto c = weak.lock();
      if (!c) {
        *failed = true;
        return std::string();
      }
      return c->read_body_from_main(*failed);
    };
    ex.request.body_failed = [failed] { return *failed; };
    ex.request.take_over = [weak] {
      auto c = weak.lock();
      return c ? c->take_over_from_main() : RawConnection{[](std::string_view) { return false; }};
    };
    ex.conn = weak;
    server->enqueue(std::move(ex), shared_from_this());
  }

  // Main thread: the whole body, read once (later calls give it again);
  // failed tells whether it could not be read.
  std::string read_body_from_main(bool& failed) {
    failed = true;
    if (server->stopped.load()) return {};
    std::promise<std::string> done;
    auto result = done.get_future();
    post([self = shared_from_this(), &done] { self->start_body(done); });
    if (server->stopped.load()) return {};
    std::string body = result.get();
    // Set on this connection's strand before the promise was kept, and not
    // touched again until the reply has been sent.
    failed = body_failure != 0 || body_lost;
    return body;
  }

  void start_body(std::promise<std::string>& done) {
    if (body_taken || closed) {
      if (!body_taken) body_lost = true;  // closed before the body was read
      done.set_value(body_cache);
      return;
    }
    if (parser->is_done()) {
      finish_body(done);
      return;
    }
    if (expects_continue && !continue_sent) {
      continue_sent = true;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      arm(server->options.io_timeout);
      net::async_write(socket, net::buffer(kContinue),
                       [self = shared_from_this(), &done](beast::error_code ec, std::size_t) {
                         bool timed = self->disarm();
                         if (ec) {
                           self->body_failed(timed ? 408 : 0, done);
                           return;
                         }
                         self->read_body_some(done);
                       });
      return;
    }
    read_body_some(done);
  }

  void read_body_some(std::promise<std::string>& done) {
    arm(server->options.io_timeout);
    http::async_read_some(socket, buffer, *parser,
                          [self = shared_from_this(), &done](beast::error_code ec, std::size_t) {
                            bool timed = self->disarm();
                            if (ec) {
                              unsigned status = 0;
                              if (timed) status = 408;
                              else if (ec == http::error::body_limit) status = 413;
                              else if (is_http_error(ec) && ec != http::error::partial_message &&
                                       ec != http::error::end_of_stream)
                                status = 400;
                              self->body_failed(status, done);
                              return;
                            }
                            if (self->parser->is_done()) {
                              self->finish_body(done);
                            } else {
                              self->read_body_some(done);
                            }
                          });
  }

  void finish_body(std::promise<std::string>& done) {
    body_taken = true;
    body_cache = std::move(parser->get().body());
    done.set_value(body_cache);
  }

  // The body could not be read: the program sees an empty body, and the
  // client gets the layer's own error (or nothing, when it has gone).
  void body_failed(unsigned status, std::promise<std::string>& done) {
    body_taken = true;
    body_cache.clear();
    body_failure = status;
    body_lost = status == 0;
    done.set_value(std::string());
  }

  void send_reply(Reply reply) {
    server->release(shared_from_this());
    if (closed) return;
    if (body_lost) {
      close();
      return;
    }
    if (body_failure != 0) {
      send_error(body_failure, body_failure == 413   ? "request body too large"
                               : body_failure == 408 ? "request timeout"
                                                     : "bad request");
      return;
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version);
    res->result(reply.status);
    for (const Header& h : reply.headers) res->insert(h.name, h.value);
    res->set(http::field::date, http_date());
    res->set(http::field::server, kServerName);
    bool keep = parser->keep_alive();
    bool drain = false;
    if (!parser->is_done()) {
      // A client waiting for 100 Continue has not sent its body: closing is
      // the only way to keep the next request's head apart from it.
      if (expects_continue && !continue_sent) keep = false;
      else drain = true;
    }
    res->keep_alive(keep);
    if (is_head) {
      res->content_length(reply.body.size());
    } else {
      res->body() = std::move(reply.body);
      res->prepare_payload();
    }
    arm(server->options.io_timeout);
    http::async_write(socket, *res,
                      [self = shared_from_this(), res, keep, drain](beast::error_code ec, std::size_t) {
                        self->disarm();
                        if (ec) {
                          self->close();
                        } else if (!keep) {
                          self->linger_close();
                        } else if (drain) {
                          self->drain_body();
                        } else {
                          self->read_head();
                        }
                      });
  }

  // Reads and drops the rest of a body the program did not read, so that the
  // next request on the connection starts at its head.
  void drain_body() {
    arm(server->options.io_timeout);
    http::async_read_some(socket, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->disarm();
      if (ec) {
        self->close();
        return;
      }
      self->parser->get().body().clear();
      if (self->parser->is_done()) {
        self->read_head();
      } else {
        self->drain_body();
      }
    });
  }

  void send_error(unsigned status, std::string_view text) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version);
    res->result(status);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::date, http_date());
    res->set(http::field::server, kServerName);
    res->keep_alive(false);
    // Like any reply to HEAD, the layer's own error for one (a version it
    // does not speak, an expectation it cannot meet, a body it could not
    // take) announces its text but carries none.
    if (is_head) {
      res->content_length(text.size());
    } else {
      res->body() = std::string(text);
      res->prepare_payload();
    }
    arm(server->options.io_timeout);
    http::async_write(socket, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      self->disarm();
      if (ec) {
        self->close();
      } else {
        self->linger_close();
      }
    });
  }

  struct RawState {
    std::weak_ptr<Connection> conn;
    bool failed = false;

    ~RawState() {
      if (auto c = conn.lock()) {
        c->post([c] {
          c->server->release(c);
          c->linger_close();
        });
      }
    }

    bool write(std::string_view bytes) {
      if (failed) return false;
      auto c = conn.lock();
      if (!c || c->server->stopped.load()) {
        failed = true;
        return false;
      }
      auto data = std::make_shared<std::string>(bytes);
      std::promise<bool> done;
      auto result = done.get_future();
      c->post([c, data, &done] {
        if (c->closed) {
          done.set_value(false);
          return;
        }
        c->arm(c->server->options.io_timeout);
        net::async_write(c->socket, net::buffer(*data), [c, data, &done](beast::error_code ec, std::size_t) {
          c->disarm();
          if (ec) c->close();
          done.set_value(!ec);
        });
      });
      if (c->server->stopped.load()) {
        failed = true;
        return false;
      }
      bool ok = result.get();
      if (!ok) failed = true;
      return ok;
    }
  };

  RawConnection take_over_from_main() {
    main_done = true;
    auto state = std::make_shared<RawState>();
    state->conn = weak_from_this();
    return RawConnection{[state](std::string_view bytes) { return state->write(bytes); }};
  }
};

void Exchange::respond(Reply reply) {
  auto c = conn.lock();
  conn.reset();
  if (!c || c->main_done.exchange(true)) return;
  c->post([c, r = std::move(reply)]() mutable { c->send_reply(std::move(r)); });
}

Exchange::~Exchange() {
  auto c = conn.lock();
  if (!c || c->main_done.exchange(true)) return;
  c->post([c] {
    c->server->release(c);
    c->close();
  });
}

void HttpServer::Impl::wait_accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) { on_readable(ec); });
}

void HttpServer::Impl::on_readable(const beast::error_code& ec) {
  if (stopped.load()) return;
  if (ec) {
    if (ec == net::error::operation_aborted) return;
    fatal("accepting connections failed: " + ec.message());
    return;
  }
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
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    if (transient_accept_error(err)) {
      retry_timer.expires_after(options.accept_retry);
      retry_timer.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && !stopped.load()) wait_accept();
      });
      return;
    }
    fatal(std::string("accepting connections failed: ") + std::strerror(err));
    return;
  }
  wait_accept();
}

void HttpServer::Impl::start_connection(int fd, const sockaddr_storage& addr) {
  tcp::socket sock(net::make_strand(io));
  beast::error_code ec;
  sock.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // Event streams write many small pieces; each should leave at once.
  sock.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Connection>(this, std::move(sock), peer_text(addr));
  net::dispatch(conn->socket.get_executor(), [conn] { conn->read_head(); });
}

void HttpServer::Impl::enqueue(Exchange exchange, std::shared_ptr<Connection> conn) {
  {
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

void HttpServer::Impl::fatal(std::string message) {
  {
    std::lock_guard lock(mutex);
    queue.emplace_back(std::move(message));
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
    if (ec) {
      ::close(fd);
      return ec.message();
    }
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
  }
  if (addrs.empty()) return std::string("could not resolve to any addresses");
  return std::string(std::strerror(last_err));
}

void HttpServer::start() {
  Impl& s = *impl_;
  s.work.emplace(s.io.get_executor());
  s.wait_accept();
  unsigned n = std::max(1u, s.options.threads);
  for (unsigned i = 0; i < n; ++i) {
    try {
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
  s.ready.wait(lock, [&] { return !s.queue.empty() || s.stopped.load(); });
  if (s.queue.empty()) return std::string("the server was stopped");
  auto& front = s.queue.front();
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
    if (s.stopped.exchange(true)) return;
  }
  s.ready.notify_all();
  s.work.reset();
  s.io.stop();
  for (std::thread& t : s.threads) {
    if (t.joinable()) t.join();
  }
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
  if (::getsockname(listen_fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

int HttpServer::listen_fd() const { return impl_->acceptor.native_handle(); }

}  // namespace vt::server
