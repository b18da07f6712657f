#include "server/http/connection.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <boost/beast/version.hpp>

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

}  // namespace

void Connection::arm(std::chrono::milliseconds d) { arm_until(Clock::now() + d); }

void Connection::arm_until(Clock::time_point t) {
  deadline = t;
  ++generation;
  timed_out = false;
  timer.expires_at(t);
  // The connection's pending I/O keeps it alive, not its timer: when that I/O
  // ends by an exception the connection goes at once, closing its socket.
  timer.async_wait([weak = weak_from_this(), g = generation](beast::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || g != self->generation) return;
    self->timed_out = true;
    beast::error_code ignored;
    self->socket.cancel(ignored);
  });
}

bool Connection::disarm() {
  ++generation;
  deadline = Clock::time_point::max();
  timer.cancel();
  return timed_out;
}

void Connection::close() {
  if (closed) return;
  closed = true;
  disarm();
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void Connection::linger_close() {
  if (closed) return;
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  arm(kLingerTime);
  linger_read();
}

void Connection::linger_read() {
  stream.async_read_some(net::buffer(scratch), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      self->close();
      return;
    }
    self->linger_read();
  });
}

void Connection::read_head() {
  parser.emplace(server->options.max_fields);
  parser->body_limit(server->options.max_body);
  head_left = server->options.max_head;
  version = 11;
  is_head = false;
  expects_continue = false;
  continue_sent = false;
  body_taken = false;
  // The last request's body goes with it, not with the connection.
  std::string().swap(body_cache);
  body_failure = 0;
  body_lost = false;
  main_done = false;
  arm(server->options.head_timeout);
  parse_head();
}

void Connection::read_head_some() {
  std::size_t size = beast::read_size(buffer, 65536);
  stream.async_read_some(buffer.prepare(size), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (ec) {
      self->on_head(ec);
      return;
    }
    self->buffer.commit(n);
    self->parse_head();
  });
}

// The parser keeps each whole header field as it goes, so a bound on what it
// has not yet taken alone would let a head that arrives field by field grow
// without end: the head's whole limit is counted here, across reads.
void Connection::parse_head() {
  std::string_view data = buffered();
  std::size_t offered = std::min(data.size(), head_left);
  parser->header_limit(static_cast<std::uint32_t>(head_left));
  beast::error_code ec;
  std::size_t taken = parser->put(net::buffer(data.data(), offered), ec);
  buffer.consume(taken);
  bool offered_all_allowed = offered == head_left;
  head_left -= taken;
  if (ec != http::error::need_more) {
    on_head(ec);
  } else if (offered_all_allowed) {
    // The head goes on past what it may take.
    on_head(http::error::header_limit);
  } else {
    // All that has arrived is taken, and the buffer has room for more.
    read_head_some();
  }
}

std::string_view Connection::buffered() const {
  auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

bool Connection::names_other_version() const {
  std::string_view text = buffered();
  std::size_t end = text.find("\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view line = text.substr(0, end);
  std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos || line.find(' ') == space) return false;
  return unsupported_version(line.substr(space + 1));
}

void Connection::on_head(beast::error_code ec) {
  bool timed = disarm();
  // Every reply to HEAD is bodiless, the layer's own errors included.
  // Before the request line is parsed, it is still in the buffer.
  is_head = parser->method_text.empty() ? buffered().starts_with("HEAD ") : parser->method_text == "HEAD";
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
      send_error(505, kVersionText);
    } else if (is_http_error(ec) && ec != http::error::end_of_stream &&
               ec != http::error::partial_message) {
      send_error(400, "bad request");
    } else {
      close();
    }
    return;
  }
  version = parser->version;
  if (version != 10 && version != 11) {
    version = 11;
    send_error(505, kVersionText);
    return;
  }
  Exchange ex;
  ex.request.method = std::move(parser->method_text);
  ex.request.url = std::move(parser->target);
  ex.request.headers = std::move(parser->headers);
  // A body whose last coding is not chunked has no length a server can
  // know; reading on would take the body for the next request.
  if (ex.request.header("Transfer-Encoding") && !parser->chunked()) {
    send_error(400, "bad request");
    return;
  }
  if (auto expect = ex.request.header("Expect")) {
    if (beast::iequals(*expect, "100-continue")) {
      // An HTTP/1.0 client cannot take an interim reply; it sends the body anyway.
      expects_continue = version == 11;
    } else {
      send_error(417, "expectation failed");
      return;
    }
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

std::string Connection::read_body_from_main(bool& failed) {
  failed = true;
  if (server->stopped.load()) return {};
  Handoff<Body> handoff(server);
  auto until = Clock::now() + server->options.body_timeout;
  post([self = shared_from_this(), until, done = handoff.giver()] { self->start_body(until, done); });
  std::optional<Body> body = handoff.wait();
  if (!body) {
    // The read ended without a result (it failed on its thread, or the
    // server stopped), so nothing is known of where the request stands.
    post([self = shared_from_this()] { self->close(); });
    return {};
  }
  failed = body->failed;
  return std::move(body->text);
}

void Connection::start_body(Clock::time_point until, const std::shared_ptr<BodyGiver>& done) {
  body_deadline = until;
  if (body_taken || closed) {
    if (!body_taken) body_lost = true;  // closed before the body was read
    done->give({body_cache, body_failure != 0 || body_lost});
    return;
  }
  if (parser->is_done()) {
    finish_body(*done);
    return;
  }
  if (expects_continue && !continue_sent) {
    continue_sent = true;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    arm_until(body_deadline);
    net::async_write(stream, net::buffer(kContinue),
                     [self = shared_from_this(), done](beast::error_code ec, std::size_t) {
                       bool timed = self->disarm();
                       if (ec) {
                         self->body_failed(timed ? 408 : 0, *done);
                         return;
                       }
                       self->read_body_some(done);
                     });
    return;
  }
  read_body_some(done);
}

void Connection::read_body_some(std::shared_ptr<BodyGiver> done) {
  arm_until(body_deadline);
  http::async_read_some(stream, buffer, *parser,
                        [self = shared_from_this(), done = std::move(done)](beast::error_code ec, std::size_t) {
                          bool timed = self->disarm();
                          if (ec) {
                            unsigned status = 0;
                            if (timed) status = 408;
                            else if (ec == http::error::body_limit) status = 413;
                            // A malformed body, or framing (a chunk-size line with
                            // its extensions, the trailer) past the buffer.
                            else if (is_http_error(ec) && ec != http::error::partial_message &&
                                     ec != http::error::end_of_stream)
                              status = 400;
                            self->body_failed(status, *done);
                            return;
                          }
                          if (self->parser->is_done()) {
                            self->finish_body(*done);
                          } else {
                            self->read_body_some(done);
                          }
                        });
}

void Connection::finish_body(BodyGiver& done) {
  body_taken = true;
  body_cache = std::move(parser->body);
  done.give({body_cache, false});
}

void Connection::body_failed(unsigned status, BodyGiver& done) {
  body_taken = true;
  body_cache.clear();
  body_failure = status;
  body_lost = status == 0;
  done.give({std::string(), true});
}

void Connection::send_reply(Reply reply) {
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
  parser->discard_body = drain;
  if (is_head) {
    res->content_length(reply.body.size());
  } else {
    res->body() = std::move(reply.body);
    res->prepare_payload();
  }
  arm(server->options.io_timeout);
  http::async_write(stream, *res,
                    [self = shared_from_this(), res, keep, drain](beast::error_code ec, std::size_t) {
                      self->disarm();
                      if (ec) {
                        self->close();
                      } else if (!keep) {
                        self->linger_close();
                      } else if (drain) {
                        // One deadline for the whole skip, however the rest trickles in.
                        self->arm(self->server->options.io_timeout);
                        self->drain_body();
                      } else {
                        self->read_head();
                      }
                    });
}

void Connection::drain_body() {
  http::async_read_some(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      self->close();
      return;
    }
    if (self->parser->is_done()) {
      self->disarm();
      self->read_head();
    } else {
      self->drain_body();
    }
  });
}

void Connection::send_error(unsigned status, std::string_view text) {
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
  http::async_write(stream, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
    self->disarm();
    if (ec) {
      self->close();
    } else {
      self->linger_close();
    }
  });
}

struct Connection::RawState {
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
    Handoff<bool> handoff(c->server);
    c->post([c, data, done = handoff.giver()] {
      if (c->closed) {
        done->give(false);
        return;
      }
      c->arm(c->server->options.io_timeout);
      net::async_write(c->stream, net::buffer(*data), [c, data, done](beast::error_code ec, std::size_t) {
        c->disarm();
        if (ec) c->close();
        done->give(!ec);
      });
    });
    std::optional<bool> written = handoff.wait();
    if (!written) c->post([c] { c->close(); });  // failed on its thread, or stopped
    if (!written.value_or(false)) failed = true;
    return !failed;
  }
};

RawConnection Connection::take_over_from_main() {
  main_done = true;
  auto state = std::make_shared<RawState>();
  state->conn = weak_from_this();
  return RawConnection{[state](std::string_view bytes) { return state->write(bytes); }};
}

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

}  // namespace vt::server
