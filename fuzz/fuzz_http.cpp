// HTTP head and body handling: arbitrary bytes on a connection to the real
// HTTP layer. Whatever arrives, the connection ends once the client has sent
// all and closed its side, every reply that comes back is a well-formed HTTP
// reply, and no descriptor is left behind.
//
// Input: [chunk][bytes...]: the bytes go out in writes of 1 + 4*chunk bytes
// (the 64th write takes the rest).
// The program side reads bodies, answers, drops requests unanswered and takes
// connections over for a raw reply, by the request's path.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "fuzz_support.hpp"
#include "server/http/http_server.hpp"

namespace {

using namespace vt::server;
namespace http = boost::beast::http;

HttpServer* g_server = nullptr;
std::uint16_t g_port = 0;
int g_base_fds = 0;

int open_fds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

void answer(Exchange ex) {
  const std::string& url = ex.request.url;
  if (url.starts_with("/drop")) return;  // dropped unanswered: the layer closes the connection
  if (url.starts_with("/stream")) {
    RawConnection raw = ex.request.take_over();
    raw.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    raw.write("data: {}\n\n");
    raw.write("data: [DONE]\n\n");
    return;
  }
  Reply reply;
  reply.headers.push_back({"Content-Type", "text/plain"});
  if (url.starts_with("/body") || ex.request.method == "POST") {
    std::string body = ex.request.read_body();
    vt::fuzz::expect(ex.request.read_body() == body, "a second body read gave another body");
    reply.body = "read " + std::to_string(body.size());
  } else {
    reply.body = "ok";
  }
  ex.respond(std::move(reply));
}

void serve_loop() {
  for (;;) {
    auto next = g_server->next();
    if (std::holds_alternative<std::string>(next)) return;
    answer(std::move(std::get<Exchange>(next)));
  }
}

// One reply from the front of got: the bytes it takes, or why it is not a
// well-formed HTTP/1.x reply. A reply without a length ends with the
// connection. A reply to HEAD states a length but carries no body.
std::variant<std::size_t, std::string> parse_reply(std::string_view got, bool bodiless) {
  if (!got.starts_with("HTTP/1.")) return std::string("the connection carried bytes that are not an HTTP reply");
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.skip(bodiless);
  parser.body_limit(1 << 20);
  boost::beast::error_code ec;
  std::size_t used = 0;
  while (!parser.is_done()) {
    std::size_t n = parser.put(boost::asio::buffer(got.data() + used, got.size() - used), ec);
    if (ec == http::error::need_more) {
      ec = {};
      parser.put_eof(ec);
      if (ec) return std::string("a reply was cut short");
      return got.size();
    }
    if (ec) return "a reply does not parse: " + ec.message();
    used += n;
    if (n == 0) break;
  }
  unsigned status = parser.get().result_int();
  if (status != 100 && (status < 200 || status >= 600)) return std::string("a reply with a status out of range");
  return used;
}

// Every reply in what came back must parse as an HTTP/1.x reply; an
// incomplete last one is allowed only for a raw stream the program framed.
// Which replies answer HEAD is not known here, so when the traffic names HEAD
// a reply may also be read as bodiless, provided what follows it is again a
// reply or nothing.
void check_replies(std::string_view got, bool may_answer_head) {
  auto fits = [&](const std::variant<std::size_t, std::string>& parsed) {
    const std::size_t* used = std::get_if<std::size_t>(&parsed);
    return used && (*used == got.size() || got.substr(*used).starts_with("HTTP/1.")) ? used : nullptr;
  };
  while (!got.empty()) {
    const auto whole = parse_reply(got, false);
    if (may_answer_head && !fits(whole)) {
      const auto bare = parse_reply(got, true);
      if (const std::size_t* used = fits(bare)) {
        got.remove_prefix(*used);
        continue;
      }
    }
    if (auto* why = std::get_if<std::string>(&whole)) vt::fuzz::finding(*why);
    // Bytes after it that start no reply are reported on the next round.
    got.remove_prefix(std::get<std::size_t>(whole));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  HttpOptions options;
  // Small limits, so that the fuzzer reaches them with small inputs.
  options.head_timeout = std::chrono::milliseconds(2000);
  options.io_timeout = std::chrono::milliseconds(2000);
  options.max_head = 2048;
  options.max_body = 4096;
  options.threads = 2;
  auto bound = HttpServer::bind("127.0.0.1:0", options);
  if (auto* error = std::get_if<std::string>(&bound)) vt::fuzz::finding("bind failed: " + *error);
  g_server = std::get<std::unique_ptr<HttpServer>>(bound).release();
  g_server->start();
  g_port = g_server->local_port();
  std::thread(serve_loop).detach();
  g_base_fds = open_fds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + 4 * std::size_t{data[0]};
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  vt::fuzz::expect(fd >= 0, "socket failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(g_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  vt::fuzz::expect(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect failed");

  std::string got;
  char buf[65536];
  auto drain_ready = [&] {
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
  };
  bool peer_closed = false;
  // At most 64 small writes, then the rest at once: split points early in
  // the traffic matter, thousands of one-byte writes only cost time.
  unsigned writes = 0;
  for (std::size_t at = 0; at < bytes.size() && !peer_closed; at += chunk) {
    const bool last = ++writes == 64;
    std::string_view part = last ? bytes.substr(at) : bytes.substr(at, chunk);
    if (::send(fd, part.data(), part.size(), MSG_NOSIGNAL) < 0) peer_closed = true;
    drain_ready();
    if (last) break;
  }
  ::shutdown(fd, SHUT_WR);

  // Once the client has said all it will say, the server must finish and
  // close: a well within its time-outs bound catches a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    vt::fuzz::expect(left.count() > 0, "the server kept the connection open after the client finished");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;  // closed (or reset after a refused request)
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  check_replies(got, bytes.find("HEAD") != std::string_view::npos);

  static unsigned runs = 0;
  if (++runs % 512 == 0 && open_fds() > g_base_fds + 64) {
    // Closing connections may linger briefly; a leak does not go away.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    vt::fuzz::expect(open_fds() <= g_base_fds + 64, "descriptors pile up: a connection was never closed");
  }
  return 0;
}
