// The HTTP layer in process, over real sockets: framing, keep-alive,
// pipelining, bodies, its own error replies and taking a connection over.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/http/http_server.hpp"
#include "test_util.hpp"

namespace vt::server {
namespace {

using test::Client;

// A server on 127.0.0.1 with a loop thread that answers every request with
// "{method} {url} [{body}]"; a URL beginning /noread leaves the body unread,
// and /raw takes the connection over.
struct Layer : ::testing::Test {
  std::unique_ptr<HttpServer> server;
  std::thread loop;
  std::atomic<int> answered{0};
  std::atomic<int> bodies_asked{0};
  std::string last_body;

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

  void TearDown() override {
    if (server) server->stop();
    if (loop.joinable()) loop.join();
  }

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

TEST_F(Layer, HeadRepliesCarryNoBody) {
  HttpOptions options;
  options.max_body = 1024;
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
