// The HTTP layer in process, over real sockets: framing, keep-alive,
// pipelining, bodies, its own error replies and taking a connection over.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "server/http/http_server.hpp"
#include "test_util.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VT_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VT_SANITIZED_HEAP 1
#endif
#endif
#if VT_SANITIZED_HEAP
// The sanitizers' runtime has it; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace vt::server {
namespace {

using test::Client;

// A server on 127.0.0.1 with a loop thread that answers every request with
// "{method} {url} [{body}]"; a URL beginning /noread leaves the body unread,
// /raw takes the connection over, and /huge (a reply) and /rawhuge (a taken-over
// connection) send kBigReply bytes without reading the body.
constexpr std::size_t kBigReply = 32 * 1024 * 1024;

struct Layer : ::testing::Test {
  std::unique_ptr<HttpServer> server;
  std::thread loop;
  std::atomic<int> answered{0};
  std::atomic<int> bodies_asked{0};
  std::string last_body;
  std::atomic<int> big_writes_failed{0};

  // A listening server whose exchanges the test takes itself.
  void start_without_loop(HttpOptions options = {}, const std::string& address = "127.0.0.1:0") {
    auto bound = HttpServer::bind(address, options);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<HttpServer>>(bound)) << std::get<std::string>(bound);
    server = std::move(std::get<std::unique_ptr<HttpServer>>(bound));
    server->start();
  }

  void start(HttpOptions options = {}, const std::string& address = "127.0.0.1:0") {
    start_without_loop(options, address);
    if (!server) return;
    loop = std::thread([this] {
      while (true) {
        auto next = server->next();
        if (!std::holds_alternative<Exchange>(next)) return;
        Exchange& ex = std::get<Exchange>(next);
        Request& req = ex.request;
        if (req.url.starts_with("/rawhuge")) {
          RawConnection raw = req.take_over();
          if (!raw.write(std::string(kBigReply, 'r'))) ++big_writes_failed;
          ++answered;
          continue;
        }
        if (req.url.starts_with("/huge")) {
          ex.respond(Reply{200, {}, std::string(kBigReply, 'b')});
          ++answered;
          continue;
        }
        if (req.url.starts_with("/raw")) {
          RawConnection raw = req.take_over();
          raw.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
          raw.write("data: one\n\n");
          raw.write("data: two\n\n");
          ++answered;
          continue;
        }
        Reply reply;
        reply.headers = {{"Content-Type", "text/plain"}, {"X-Peer", req.peer}};
        reply.body = req.method + " " + req.url;
        if (!req.url.starts_with("/noread")) {
          ++bodies_asked;
          std::string body = req.read_body();
          reply.body += " [" + body + "]";
        }
        ex.respond(std::move(reply));
        ++answered;
      }
    });
  }

  void stop() {
    if (server) server->stop();
    if (loop.joinable()) loop.join();
    server.reset();
  }

  void TearDown() override { stop(); }

  std::uint16_t port() const { return server->local_port(); }

  Client connect() {
    Client c;
    EXPECT_TRUE(c.connect("127.0.0.1", port()));
    return c;
  }
};

TEST_F(Layer, KeepAliveAddsDateServerAndLength) {
  start();
  Client c = connect();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(test::get_request("/a?x=%20y")));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "GET /a?x=%20y []");
    EXPECT_TRUE(r->header("Date"));
    EXPECT_TRUE(r->header("Server"));
    EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
    EXPECT_EQ(r->header("X-Peer"), "127.0.0.1");
  }
}

// The peer address is what the loopback rule and the rate limiter key on:
// on a dual-stack listener an IPv4 client shows in its IPv4-mapped form.
TEST_F(Layer, PeerAddressTextOnADualStackListener) {
  start({}, "[::]:0");
  struct Case {
    const char* connect_to;
    const char* peer;
  };
  for (const Case& c : {Case{"127.0.0.1", "::ffff:127.0.0.1"}, Case{"::1", "::1"}}) {
    Client client;
    ASSERT_TRUE(client.connect(c.connect_to, port())) << c.connect_to;
    ASSERT_TRUE(client.send(test::get_request("/p")));
    auto r = client.read_response();
    ASSERT_TRUE(r) << c.connect_to;
    EXPECT_EQ(r->header("X-Peer"), c.peer) << c.connect_to;
  }
}

TEST_F(Layer, Http10ClosesUnlessAskedToKeepAlive) {
  start();
  {
    Client c = connect();
    ASSERT_TRUE(c.send("GET /old HTTP/1.0\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r->body, "GET /old []");
    EXPECT_TRUE(c.closed_by_peer());
  }
  Client c = connect();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.send("GET /ka HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r->header("Connection"), "keep-alive");
  }
}

TEST_F(Layer, ConnectionCloseIsHonoured) {
  start();
  Client c = connect();
  ASSERT_TRUE(c.send("GET /bye HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Layer, PipelinedRequestsAreAnsweredInOrder) {
  start();
  Client c = connect();
  std::string batch = test::get_request("/1") + test::post_request("/2", "two") +
                      test::post_request("/noread/3", "unread body") + test::get_request("/4");
  ASSERT_TRUE(c.send(batch));
  const char* expected[] = {"GET /1 []", "POST /2 [two]", "POST /noread/3", "GET /4 []"};
  for (const char* body : expected) {
    auto r = c.read_response();
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->body, body);
  }
}

// A body the program never read must not be taken for the next request.
TEST_F(Layer, UnreadBodiesAreDrained) {
  start();
  Client c = connect();
  ASSERT_TRUE(c.send(test::post_request("/noread", "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n")));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /noread");
  ASSERT_TRUE(c.send("POST /noread/chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n0\r\n\r\n"));
  r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /noread/chunked");
  ASSERT_TRUE(c.send(test::get_request("/next")));
  r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /next []");
}

TEST_F(Layer, ChunkedBodiesAreRead) {
  start();
  Client c = connect();
  ASSERT_TRUE(c.send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /c [abcde]");
}

TEST_F(Layer, ContinueIsSentWhenTheBodyIsFirstRead) {
  start();
  Client c = connect();
  ASSERT_TRUE(c.send("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = c.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(c.send("body"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /e [body]");

  // Not read: no 100, and the connection closes since the body never came.
  ASSERT_TRUE(c.send("POST /noread HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closed_by_peer());
}

struct LayerError {
  const char* name;
  std::string request;
  unsigned status;
  std::string body;  // empty: not checked
};

// `piece` `times` times over.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(Layer, HeadRepliesCarryNoBody) {
  HttpOptions options;
  options.max_body = 1024;
  options.head_timeout = std::chrono::milliseconds(300);
  start(options);
  Client c = connect();
  ASSERT_TRUE(c.send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.read_response(/*head_request=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Length"), "10");  // the length of "HEAD /h []", not sent
  ASSERT_TRUE(c.send(test::get_request("/after")));
  r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /after []");

  // The layer's own errors are bodiless too: the length of their text, not sent.
  const LayerError errors[] = {
      {"body too large",
       "HEAD /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'x') +
           "\r\n0\r\n\r\n",
       413, "request body too large"},
      {"unknown expectation", "HEAD /e HTTP/1.1\r\nHost: x\r\nExpect: teapot\r\n\r\n", 417, "expectation failed"},
      {"HTTP/1.2", "HEAD / HTTP/1.2\r\nHost: x\r\n\r\n", 505, "This server only supports HTTP versions 1.0 and 1.1"},
      {"head too large", "HEAD / HTTP/1.1\r\nX-Big: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n", 431,
       "request header fields too large"},
      {"request line too large", "HEAD /" + std::string(kMaxHeadBytes, 'u') + " HTTP/1.1\r\n\r\n", 431,
       "request header fields too large"},
      {"too many fields", "HEAD / HTTP/1.1\r\n" + repeated("A: b\r\n", kMaxHeaderFields + 1) + "\r\n", 431,
       "request header fields too large"},
      {"malformed field", "HEAD / HTTP/1.1\r\nNo colon here\r\n\r\n", 400, "bad request"},
      {"head cut short", "HEAD / HTTP/1.1\r\nHo", 408, "request timeout"},
  };
  for (const LayerError& e : errors) {
    Client failed = connect();
    ASSERT_TRUE(failed.send(e.request)) << e.name;
    r = failed.read_response(/*head_request=*/true);
    ASSERT_TRUE(r) << e.name;
    EXPECT_EQ(r->status, e.status) << e.name;
    EXPECT_EQ(r->header("Content-Length"), std::to_string(e.body.size())) << e.name;
    EXPECT_TRUE(failed.closed_by_peer()) << e.name;
  }
}

TEST_F(Layer, MalformedRequestsAreAnsweredByTheLayer) {
  HttpOptions options;
  options.max_body = 1024;
  options.max_head = 2048;
  start(options);
  const LayerError cases[] = {
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505,
       "This server only supports HTTP versions 1.0 and 1.1"},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", 505, ""},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", 505, ""},
      {"HTTP/10.0", "GET / HTTP/10.0\r\nHost: x\r\n\r\n", 505, "This server only supports HTTP versions 1.0 and 1.1"},
      {"HTTP/1.10", "GET / HTTP/1.10\r\n\r\n", 505, "This server only supports HTTP versions 1.0 and 1.1"},
      {"HTTP/2.00", "GET / HTTP/2.00\r\n\r\n", 505, ""},
      {"HTTP/01.1 is no version", "GET / HTTP/01.1\r\n\r\n", 400, ""},
      {"HTTP/1.1x", "GET / HTTP/1.1x\r\n\r\n", 400, ""},
      {"garbage", "this is not http\r\n\r\n", 400, ""},
      {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400, ""},
      {"head too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n", 431, ""},
      {"body too large", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n", 413, ""},
      {"unknown expectation", "POST / HTTP/1.1\r\nHost: x\r\nExpect: teapot\r\nContent-Length: 0\r\n\r\n", 417, ""},
      // Without chunked as the last coding a body has no known end; what
      // follows must not be taken for a request of its own.
      {"unknown coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + test::get_request("/2"),
       400, "bad request"},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" +
       test::get_request("/2"), 400, ""},
      {"identity alone", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + test::get_request("/2"),
       400, ""},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" +
       test::get_request("/2"), 400, ""},
  };
  for (const LayerError& e : cases) {
    Client c = connect();
    ASSERT_TRUE(c.send(e.request)) << e.name;
    auto r = c.read_response();
    ASSERT_TRUE(r) << e.name;
    EXPECT_EQ(r->status, e.status) << e.name;
    if (!e.body.empty()) {
      EXPECT_EQ(r->body, e.body) << e.name;
    }
    EXPECT_TRUE(r->header("Date")) << e.name;
    EXPECT_TRUE(c.closed_by_peer()) << e.name;
  }
  EXPECT_EQ(answered.load(), 0);  // none of them reached the program
}

// A chunked body only shows its size while it is read: the program sees an
// empty body and the client the layer's 413.
TEST_F(Layer, ChunkedBodyOverTheCapGets413) {
  HttpOptions options;
  options.max_body = 1024;
  start(options);
  Client c = connect();
  std::string chunk(2000, 'x');
  ASSERT_TRUE(c.send("POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + chunk +
                     "\r\n0\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413u);
}

TEST_F(Layer, SlowHeadsGet408AndIdleConnectionsClose) {
  HttpOptions options;
  options.head_timeout = std::chrono::milliseconds(200);
  start(options);
  Client partial = connect();
  ASSERT_TRUE(partial.send("GET /slow HTTP/1.1\r\nHo"));
  auto r = partial.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408u);

  Client idle = connect();
  EXPECT_TRUE(idle.closed_by_peer());
}

// The main thread waits while a body arrives, so a client that trickles its
// body must not hold every other client up past one deadline for the whole
// body, however steadily the bytes come.
TEST_F(Layer, ATricklingBodyIsCutOffAtOneDeadline) {
  HttpOptions options;
  options.body_timeout = std::chrono::milliseconds(500);
  // Forty times the pause between two bytes: it never fires while they come.
  options.io_timeout = std::chrono::milliseconds(2000);
  start(options);
  struct Case {
    const char* name;
    const char* expect;
  };
  for (const Case& c : {Case{"plain", ""}, Case{"after 100 Continue", "Expect: 100-continue\r\n"}}) {
    const int asked_before = bodies_asked;
    Client slow = connect();
    ASSERT_TRUE(slow.send(std::string("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 400\r\n") + c.expect +
                          "\r\n"))
        << c.name;
    // One byte every 50 ms would take 20 s.
    std::atomic<bool> stop{false};
    std::atomic<bool> trickled_all{false};
    std::thread trickle([&] {
      for (int i = 0; i < 400 && !stop; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!slow.send("x")) return;
      }
      trickled_all = true;
    });
    // Queued behind the slow request, not beside it.
    for (int i = 0; i < 2000 && bodies_asked == asked_before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // No ASSERT until the trickle has been joined.
    Client other = connect();
    EXPECT_TRUE(other.send(test::get_request("/other")));
    auto r = other.read_response();
    EXPECT_FALSE(trickled_all.load()) << c.name;
    stop = true;
    trickle.join();
    EXPECT_TRUE(r) << c.name;
    if (r) EXPECT_EQ(r->body, "GET /other []") << c.name;

    if (*c.expect) {
      auto interim = slow.read_response();
      ASSERT_TRUE(interim) << c.name;
      EXPECT_EQ(interim->status, 100u) << c.name;
    }
    auto cut = slow.read_response();
    ASSERT_TRUE(cut) << c.name;
    EXPECT_EQ(cut->status, 408u) << c.name;
    EXPECT_EQ(cut->header("Connection"), "close") << c.name;
  }
}

// A deadline ends what it guards however the peer goes on sending. A peer
// that never pauses leaves the layer's reads no idle moment, so a time-out
// that only cancelled a pending read would miss them; and every case ends
// with the server closing the socket for good, lingering included.
TEST_F(Layer, DeadlinesHoldWhilePeersKeepSending) {
  using namespace std::chrono_literals;
  HttpOptions options;
  options.head_timeout = 300ms;
  options.body_timeout = 300ms;
  options.io_timeout = 300ms;
  start(options);
  const std::string chunked = "Host: x\r\nTransfer-Encoding: chunked\r\n";
  // Valid chunks of one byte behind a long extension: the body grows slowly
  // and never reaches its cap.
  const std::string chunk = "1;" + std::string(1000, 'e') + "\r\nx\r\n";
  struct Case {
    const char* name;
    std::string head;                 // sent first
    std::string piece;                // then sent again and again
    std::chrono::microseconds pause;  // after each piece
    std::vector<unsigned> statuses;   // the replies the peer gets
  };
  const Case cases[] = {
      // A head flooded past its limit gets its 431 at once; this one
      // trickles, so that only its deadline can end it.
      {"head", "GET / HTTP/1.1\r\nX-Slow: ", "a", 1ms, {408}},
      {"body", "POST /read HTTP/1.1\r\n" + chunked + "\r\n", chunk, 0us, {408}},
      {"body after 100 Continue", "POST /read HTTP/1.1\r\n" + chunked + "Expect: 100-continue\r\n\r\n", chunk, 0us,
       {100, 408}},
      {"skipped body", "POST /noread HTTP/1.1\r\n" + chunked + "\r\n", chunk, 0us, {200}},
      {"linger after the layer's error", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n",
       std::string(4096, 'g'), 0us, {413}},
  };
  for (const Case& c : cases) {
    Client peer = connect();
    ASSERT_TRUE(peer.send(c.head)) << c.name;
    test::Flood flood(peer.fd, c.piece, c.pause);
    for (unsigned status : c.statuses) {
      auto r = peer.read_response();
      ASSERT_TRUE(r) << c.name << ": no " << status;
      EXPECT_EQ(r->status, status) << c.name;
    }
    EXPECT_TRUE(flood.ended_within(10s)) << c.name << ": still open";
    auto other = test::fetch("127.0.0.1", port(), test::get_request("/other"));
    ASSERT_TRUE(other) << c.name;
    EXPECT_EQ(other->body, "GET /other []") << c.name;
  }
}

// Many peers trickle their heads across the deadline and then go silent:
// each gets its 408 and its connection closes, none is left waiting.
TEST_F(Layer, HeadsTrickledAcrossTheDeadlineAllEnd) {
  using namespace std::chrono_literals;
  HttpOptions options;
  options.head_timeout = 300ms;
  start(options);
  // Within the listen backlog, so that no connect waits for a retry.
  constexpr int kPeers = 100;
  const std::string head = "GET /trickled HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(60000, 'p');
  std::vector<Client> peers(kPeers);
  for (Client& p : peers) {
    ASSERT_TRUE(p.connect("127.0.0.1", port()));
    ASSERT_TRUE(p.send(head.substr(0, 1)));
  }
  // Byte after byte, peer after peer, without pause, for twice the deadline.
  auto until = std::chrono::steady_clock::now() + 600ms;
  for (std::size_t i = 1; std::chrono::steady_clock::now() < until && i < head.size(); ++i) {
    for (Client& p : peers) p.send(head.substr(i, 1));
  }
  // Every 408 is due by now; the peers share one bound for them.
  auto give_up = std::chrono::steady_clock::now() + 5s;
  int cut = 0;
  for (Client& p : peers) {
    p.timeout = std::max<std::chrono::milliseconds>(
        100ms, std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now()));
    auto r = p.read_response();
    if (r && r->status == 408 && p.ended_by_peer()) ++cut;
  }
  EXPECT_EQ(cut, kPeers);
}

// The head limit counts the whole head, request line and blank line
// included, however long the line; the field limit counts its fields, and a
// folded value has a limit of its own. The parser bounds neither a chunk-size
// line, nor its extensions, nor the trailer; the connection's buffer does, at
// the head's limit. Framing past its limit is refused with the connection
// closed.
TEST_F(Layer, FramingPastTheHeadLimitIsRefused) {
  // Room for a folded value at its own limit.
  constexpr std::size_t kLimit = 8192;
  HttpOptions options;
  options.max_head = kLimit;
  start(options);
  // `prefix`, filler, `suffix`: `size` bytes in all.
  auto sized = [](std::string prefix, char filler, const std::string& suffix, std::size_t size) {
    prefix.append(size - prefix.size() - suffix.size(), filler);
    return prefix + suffix;
  };
  const std::string chunked = " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string long_url = "/" + std::string(1000, 'u');
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    std::string reply;  // the program's, when it gets the request
  };
  std::vector<Case> cases;
  for (std::size_t size : {kLimit, kLimit + 1}) {
    bool fits = size == kLimit;
    unsigned status = fits ? 200 : 400;
    cases.push_back({fits ? "head at the limit" : "head one past",
                     sized("GET /h HTTP/1.1\r\nX-Pad: ", 'p', "\r\n\r\n", size), fits ? 200u : 431u,
                     fits ? "GET /h []" : ""});
    cases.push_back({fits ? "head with a long line at the limit" : "head with a long line one past",
                     sized("GET " + long_url + " HTTP/1.1\r\nX-Pad: ", 'p', "\r\n\r\n", size),
                     fits ? 200u : 431u, fits ? "GET " + long_url + " []" : ""});
    // The parser joins a folded value's lines with one space, and holds at
    // most 4096 bytes of the result.
    cases.push_back({fits ? "folded value at the limit" : "folded value one past",
                     "GET /fold HTTP/1.1\r\nX-F: " + std::string(2048, 'a') + "\r\n " +
                         std::string(fits ? 2047 : 2048, 'b') + "\r\n\r\n",
                     fits ? 200u : 431u, fits ? "GET /fold []" : ""});
    std::size_t fields = fits ? kMaxHeaderFields : kMaxHeaderFields + 1;
    cases.push_back({fits ? "fields at the limit" : "fields one past",
                     "GET /f HTTP/1.1\r\n" + repeated("F: v\r\n", fields) + "\r\n", fits ? 200u : 431u,
                     fits ? "GET /f []" : ""});
    cases.push_back({fits ? "size line at the limit" : "size line one past",
                     "POST /c" + chunked + sized("", '0', "1\r\n", size) + "x\r\n0\r\n\r\n", status,
                     fits ? "POST /c [x]" : ""});
    cases.push_back({fits ? "extension at the limit" : "extension one past",
                     "POST /c" + chunked + sized("1;", 'e', "\r\n", size) + "x\r\n0\r\n\r\n", status,
                     fits ? "POST /c [x]" : ""});
    cases.push_back({fits ? "trailer at the limit" : "trailer one past",
                     "POST /c" + chunked + sized("0\r\nX-T: ", 't', "\r\n\r\n", size), status,
                     fits ? "POST /c []" : ""});
    // A body nobody reads is skipped through the same buffer.
    cases.push_back({fits ? "skipped trailer at the limit" : "skipped trailer one past",
                     "POST /noread" + chunked + sized("0\r\nX-T: ", 't', "\r\n\r\n", size), 200,
                     "POST /noread"});
  }
  for (const Case& c : cases) {
    Client peer = connect();
    ASSERT_TRUE(peer.send(c.request + test::get_request("/next"))) << c.name;
    auto r = peer.read_response();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (!c.reply.empty()) {
      EXPECT_EQ(r->body, c.reply) << c.name;
    }
    bool fits = std::string_view(c.name).ends_with("at the limit");
    if (fits) {
      // Taken whole: the next request follows on the connection.
      auto next = peer.read_response();
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(next->body, "GET /next []") << c.name;
    } else {
      EXPECT_TRUE(peer.ended_by_peer()) << c.name;
    }
  }
}

// Peak resident memory of this process, in bytes.
std::size_t peak_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// A peer that floods one piece of chunk framing without end costs the
// server no more than its buffer, and gets its 400 long before any deadline.
TEST_F(Layer, FloodedChunkFramingLeavesMemoryFlat) {
  using namespace std::chrono_literals;
  start();
  struct Case {
    const char* name;
    std::string start;  // of the body
    char flood;
  };
  const Case cases[] = {
      {"chunk-size line", "", '0'},
      {"chunk extension", "1;", 'a'},
      {"trailer", "0\r\nX-T: ", 't'},
  };
  std::size_t before = peak_memory();
  for (const Case& c : cases) {
    Client peer = connect();
    ASSERT_TRUE(peer.send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.start)) << c.name;
    test::Flood flood(peer.fd, std::string(65536, c.flood));
    auto r = peer.read_response();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 400u) << c.name;
    EXPECT_TRUE(flood.ended_within(10s)) << c.name;
  }
  // An unbounded buffer grows by gigabytes in these seconds of flood; the
  // bound leaves a few megabytes, tens under the sanitizers, whose allocators
  // keep freed blocks for a while.
  EXPECT_LT(peak_memory() - before, std::size_t{128} << 20);
}

// Heap bytes this process holds now: what the server keeps, unlike its
// resident size, which the allocators' caches blur.
std::size_t live_heap_bytes() {
#if VT_SANITIZED_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The most one connection may cost the server, its buffer included.
constexpr std::size_t kConnectionBound = 256 * 1024;

// A head whose every send ends one byte into its next field leaves the
// parser nothing to hold back, so it takes each field as it comes. The head
// is refused once the parser has taken its limit, not when the buffer of
// what it has not taken fills; four such peers at once cost the server no
// more than their bound.
TEST_F(Layer, AHeadPacedFieldByFieldIsRefusedAtItsLimit) {
  using namespace std::chrono_literals;
  start();
  const std::string line = "GET /paced HTTP/1.1\r\n";
  const std::string field = "X-Paced: " + std::string(512 - 11, 'v') + "\r\n";
  // Whole fields past the limit, and one more to end a send in.
  const std::string head = line + repeated(field, kMaxHeadBytes / field.size() + 2);
  std::vector<std::size_t> ends = {line.size() + 1};
  while (ends.back() < kMaxHeadBytes + 1) ends.push_back(ends.back() + field.size());
  ASSERT_LE(ends.back(), head.size());

  constexpr int kPeers = 4;
  std::size_t before = live_heap_bytes();
  std::vector<Client> peers(kPeers);
  for (Client& p : peers) ASSERT_TRUE(p.connect("127.0.0.1", port()));
  std::size_t sent = 0;
  for (std::size_t end : ends) {
    for (Client& p : peers) ASSERT_TRUE(p.send(std::string_view(head).substr(sent, end - sent)));
    sent = end;
    // A pause, so that the server mostly reads each send on its own.
    std::this_thread::sleep_for(200us);
  }
  // Past the limit: the refusal needs nothing more.
  for (Client& p : peers) {
    auto r = p.read_response();
    ASSERT_TRUE(r) << "no reply after " << sent << " bytes";
    EXPECT_EQ(r->status, 431u);
  }
  std::size_t after = live_heap_bytes();
  EXPECT_LE(after - std::min(before, after), kPeers * kConnectionBound);
  for (Client& p : peers) EXPECT_TRUE(p.ended_by_peer());
}

// Many connections at once, each left holding the most that a shape of head
// or body makes the server keep: none costs more than its bound.
TEST_F(Layer, EachConnectionCostsNoMoreThanItsBound) {
  using namespace std::chrono_literals;
  start_without_loop();
  // Within the listen backlog, so that no connect waits for a retry.
  constexpr int kPeers = 100;
  enum class Then {
    refused,   // the layer answers 431
    held,      // queued for the program, which holds it
    answered,  // its body read and the request answered, the connection kept
  };
  struct Case {
    const char* name;
    std::string request;
    Then then;
  };
  const std::string line = "GET /h HTTP/1.1\r\n";
  const Case cases[] = {
      // Within the head's limit, but a record per field.
      {"tiny fields", line + repeated("a:\r\n", 16'000), Then::refused},
      {"fields at both limits", line + repeated("F: " + std::string(650, 'v') + "\r\n", kMaxHeaderFields) + "\r\n",
       Then::held},
      // Twice the bound, so that keeping it shows.
      {"a body read, then idle", test::post_request("/b", std::string(2 * kConnectionBound, 'b')), Then::answered},
  };
  for (const Case& c : cases) {
    std::size_t blank = c.request.find("\r\n\r\n");
    ASSERT_LE(blank == std::string::npos ? c.request.size() : blank + 4, kMaxHeadBytes) << c.name << ": past the limit";
    std::size_t before = live_heap_bytes();
    std::vector<Client> peers(kPeers);
    std::vector<Exchange> held;
    // The peers share one bound for their replies.
    auto give_up = std::chrono::steady_clock::now() + 10s;
    auto left = [&] {
      return std::max<std::chrono::milliseconds>(
          100ms, std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now()));
    };
    int done = 0;
    for (Client& p : peers) {
      ASSERT_TRUE(p.connect("127.0.0.1", port())) << c.name;
      if (c.then != Then::answered) {
        ASSERT_TRUE(p.send(c.request)) << c.name;
        continue;
      }
      // The body may not fit in the sockets' buffers: it goes while it is read.
      auto sent = std::async(std::launch::async, [&] { return p.send(c.request); });
      auto next = server->next();
      if (auto* ex = std::get_if<Exchange>(&next)) {
        std::string body = ex->request.read_body();
        ex->respond(Reply{200, {}, std::to_string(body.size())});
      }
      if (!sent.get()) continue;
      auto r = p.read_response();
      if (r && r->body == std::to_string(2 * kConnectionBound)) ++done;
    }
    if (c.then == Then::held) {
      for (int i = 0; i < kPeers; ++i) {
        auto next = server->next();
        ASSERT_TRUE(std::holds_alternative<Exchange>(next)) << c.name;
        held.push_back(std::move(std::get<Exchange>(next)));
        if (held.back().request.headers.size() == kMaxHeaderFields) ++done;
      }
    }
    if (c.then == Then::refused) {
      for (Client& p : peers) {
        p.timeout = left();
        auto r = p.read_response();
        if (r && r->status == 431) ++done;
      }
    }
    EXPECT_EQ(done, kPeers) << c.name;
    std::size_t after = live_heap_bytes();
    std::size_t growth = after - std::min(before, after);
    std::fprintf(stderr, "%s: %zu bytes a connection\n", c.name, growth / kPeers);
    EXPECT_LE(growth, kPeers * kConnectionBound) << c.name;
  }
}

// Writes end at their deadline however the client takes them: a reply the
// layer writes, and a connection the program took over, each to a reader
// that lags behind and to one that keeps up. A lagging reader leaves a write
// pending when the deadline passes, and the timer's cancel ends it; one that
// keeps up leaves none pending most of the time, so only the refusal to
// start a write past the deadline ends the reply.
TEST_F(Layer, WritesEndAtTheirDeadline) {
  using namespace std::chrono_literals;
  struct Reader {
    const char* name;
    std::chrono::milliseconds deadline;
    // Reads `piece` bytes every 20 ms for this long from the first byte on,
    // then as fast as they come, which takes in the whole reply unless the
    // deadline ended it.
    std::chrono::milliseconds lags_for;
    std::size_t piece;
    int receive_buffer;
    int rounds;
  };
  const Reader readers[] = {
      // The whole reply would take ten seconds at that pace.
      {"lagging reader", 300ms, 1000ms, 64 << 10, 0, 1},
      // The reply takes ten times the deadline at full speed: the fixed
      // receive buffer keeps the writes from getting far ahead. Most rounds
      // fail without the refusal; eight make it sure.
      {"reader that keeps up", 2ms, 0ms, 1 << 20, 1 << 20, 8},
  };
  int big_writes = 0;
  std::vector<char> buf(1 << 20);
  for (const Reader& reader : readers) {
    stop();
    HttpOptions options;
    options.io_timeout = reader.deadline;
    start(options);
    for (const char* url : {"/huge", "/rawhuge"}) {
      for (int round = 0; round < reader.rounds; ++round) {
        if (std::string_view(url) == "/rawhuge") ++big_writes;
        Client peer;
        peer.receive_buffer = reader.receive_buffer;
        ASSERT_TRUE(peer.connect("127.0.0.1", port()));
        ASSERT_TRUE(peer.send(test::get_request(url)));
        std::size_t received = 0;
        bool ended = false;
        std::optional<std::chrono::steady_clock::time_point> first_byte;
        auto until = std::chrono::steady_clock::now() + 20s;
        while (!ended && received < kBigReply && std::chrono::steady_clock::now() < until) {
          bool lags = reader.lags_for > 0ms &&
                      (!first_byte || std::chrono::steady_clock::now() - *first_byte < reader.lags_for);
          if (lags) std::this_thread::sleep_for(20ms);
          pollfd p{peer.fd, POLLIN, 0};
          if (!lags && ::poll(&p, 1, 1000) <= 0) continue;
          ssize_t n = ::recv(peer.fd, buf.data(), reader.piece, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno == ECONNRESET)) ended = true;
          if (n > 0) {
            received += static_cast<std::size_t>(n);
            if (!first_byte) first_byte = std::chrono::steady_clock::now();
          }
        }
        EXPECT_TRUE(ended) << reader.name << ", " << url << ", round " << round;
        EXPECT_LT(received, kBigReply) << reader.name << ", " << url << ", round " << round;
      }
    }
  }
  // The program learns of its failed write after the client of the close.
  for (int i = 0; i < 1000 && big_writes_failed.load() < big_writes; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(big_writes_failed.load(), big_writes);
}

// stop() from another thread ends the main thread's wait for a body or a
// write promptly, at whatever moment it comes, and nothing left running
// afterwards touches the wait that returned.
TEST(LayerStop, EndsTheMainThreadsWaits) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"body", "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"},  // which never comes
      {"write", test::get_request("/stream")},                                // to a peer that never reads
  };
  for (const Case& c : cases) {
    for (auto delay : {0us, 100us, 1000us, 20000us}) {
      auto bound = HttpServer::bind("127.0.0.1:0");
      ASSERT_TRUE(std::holds_alternative<std::unique_ptr<HttpServer>>(bound));
      auto server = std::move(std::get<std::unique_ptr<HttpServer>>(bound));
      server->start();
      Client peer;
      ASSERT_TRUE(peer.connect("127.0.0.1", server->local_port()));
      ASSERT_TRUE(peer.send(c.request));
      auto next = server->next();
      ASSERT_TRUE(std::holds_alternative<Exchange>(next));
      Request request = std::move(std::get<Exchange>(next).request);
      std::promise<bool> failed;
      auto result = failed.get_future();
      std::thread main_thread([&] {
        if (request.url == "/b") {
          request.read_body();
          failed.set_value(request.body_failed());
        } else {
          RawConnection raw = request.take_over();
          bool ok = true;
          for (int i = 0; i < 64 && ok; ++i) ok = raw.write(std::string(1 << 20, 's'));
          failed.set_value(!ok);
        }
      });
      std::this_thread::sleep_for(delay);
      server->stop();
      if (result.wait_for(10s) != std::future_status::ready) {
        // The thread cannot be joined; end here rather than hang.
        std::fprintf(stderr, "%s after %lld us: the main thread still waits after stop()\n", c.name,
                     static_cast<long long>(delay.count()));
        std::_Exit(1);
      }
      EXPECT_TRUE(result.get()) << c.name;
      main_thread.join();
    }
  }
}

TEST_F(Layer, TakenOverConnectionsCarryOnlyTheProgramsBytes) {
  start();
  Client c = connect();
  ASSERT_TRUE(c.send(test::get_request("/raw")));
  while (c.fill() > 0) {
  }
  EXPECT_EQ(c.pending,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: one\n\ndata: two\n\n");
}

TEST_F(Layer, AWriteToAGoneClientFails) {
  start_without_loop();
  ASSERT_TRUE(server);
  {
    Client c = connect();
    ASSERT_TRUE(c.send(test::get_request("/stream")));
    auto next = server->next();
    ASSERT_TRUE(std::holds_alternative<Exchange>(next));
    RawConnection raw = std::get<Exchange>(next).request.take_over();
    EXPECT_TRUE(raw.write("HTTP/1.1 200 OK\r\n\r\n"));
    linger l{1, 0};  // close with a reset
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(c.fd);
    c.fd = -1;
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i) failed = !raw.write(std::string(65536, 'x'));
    EXPECT_TRUE(failed);
    EXPECT_FALSE(raw.write("more"));
  }
}

// When the listener cannot accept at all, next() reports it (repeatedly),
// and requests already taken still get their replies.
TEST_F(Layer, ListenerFailureIsReportedAfterQueuedRequests) {
  start_without_loop();
  ASSERT_TRUE(server);
  Client c = connect();
  ASSERT_TRUE(c.send(test::get_request("/queued")));
  auto first = server->next();
  ASSERT_TRUE(std::holds_alternative<Exchange>(first));
  ::shutdown(server->listen_fd(), SHUT_RD);  // accept() now fails for good
  for (int i = 0; i < 2; ++i) {
    auto next = server->next();
    ASSERT_TRUE(std::holds_alternative<std::string>(next));
    EXPECT_NE(std::get<std::string>(next).find("accepting connections failed"), std::string::npos);
  }
  Reply reply;
  reply.body = "still answered";
  std::get<Exchange>(first).respond(reply);
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "still answered");
}

TEST(Bind, AddressForms) {
  struct Case {
    std::string address;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:0", true}, {"[::1]:0", true},        {"localhost:0", true},
      {"::1:0", true},       {"nonsense host:0", false}, {"127.0.0.1", false},
      {":0", false},         {"127.0.0.1:x", false},    {"[::1]x:0", false},
  };
  for (const Case& c : cases) {
    auto bound = HttpServer::bind(c.address);
    EXPECT_EQ(std::holds_alternative<std::unique_ptr<HttpServer>>(bound), c.ok) << c.address;
  }
}

TEST(Bind, APortInUseFailsWithTheSystemError) {
  auto first = HttpServer::bind("127.0.0.1:0");
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<HttpServer>>(first));
  std::uint16_t port = std::get<std::unique_ptr<HttpServer>>(first)->local_port();
  auto second = HttpServer::bind("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(std::holds_alternative<std::string>(second));
  EXPECT_EQ(std::get<std::string>(second), "Address already in use");
}

}  // namespace
}  // namespace vt::server
