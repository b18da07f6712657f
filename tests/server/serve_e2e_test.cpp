// The real serve binary over real sockets: start-up, the ready line, exit
// statuses, and what clients see on the wire.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_util.hpp"

namespace vt::server {
namespace {

using test::Client;

// One serve process with its standard output and error read through pipes.
struct Serve {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  std::string out;
  std::string err;
  int status = -1;

  // Starts serve with the arguments, ending one started before; nofile, when
  // given, limits the process's descriptors; hosts, when given, is the file
  // serve reads as /etc/hosts (through a mount namespace of its own; the
  // child exits with kNoNamespace where it cannot have one); env entries
  // (NAME=value) are set for serve on top of this process's environment.
  static constexpr int kNoNamespace = 77;
  void start(const std::vector<std::string>& args, std::optional<rlim_t> nofile = std::nullopt,
             const std::string& hosts = "", std::vector<std::string> env = {}) {
    stop();
    close_pipes();
    out.clear();
    err.clear();
    int out_pipe[2];
    int err_pipe[2];
    ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    std::vector<std::string> all = {VT_SERVE_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
      for (std::string& entry : env) ::putenv(entry.data());
      if (nofile) {
        rlimit lim{*nofile, *nofile};
        ::setrlimit(RLIMIT_NOFILE, &lim);
      }
      if (!hosts.empty() &&
          (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)) {
        ::_exit(kNoNamespace);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd = out_pipe[0];
    err_fd = err_pipe[0];
  }

  // Reads standard output until a whole line has arrived or the process ends.
  std::string ready_line() {
    while (out.find('\n') == std::string::npos) {
      pollfd p{out_fd, POLLIN, 0};
      if (::poll(&p, 1, 20'000) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(out_fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out.substr(0, out.find('\n') == std::string::npos ? out.size() : out.find('\n') + 1);
  }

  static void drain(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
  }

  // Waits for the process to end on its own (bounded) and collects its output.
  int wait_exit() {
    for (int i = 0; i < 400; ++i) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        drain(out_fd, out);
        drain(err_fd, err);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(50'000);
    }
    stop();
    return -2;
  }

  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
  }

  void close_pipes() {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    out_fd = err_fd = -1;
  }

  ~Serve() {
    stop();
    close_pipes();
  }
};

void write_config(const test::TempDir& dir, std::uint16_t port, const std::string& bind = "127.0.0.1",
                  const std::string& extra = "") {
  test::write_text(dir.file("config.toml"),
                   "port = " + std::to_string(port) + "\nbind = \"" + bind + "\"\n" + extra);
}

// A running server on 127.0.0.1 with an empty models root.
struct Running : ::testing::Test {
  test::TempDir dir;
  Serve serve;
  std::uint16_t port = 0;

  void launch(const std::string& extra_config = "", std::vector<std::string> env = {}) {
    port = test::free_port();
    write_config(dir, port, "127.0.0.1", extra_config);
    serve.start({dir.str()}, std::nullopt, "", std::move(env));
    ASSERT_EQ(serve.ready_line(),
              "VANTOREL_SERVING http://127.0.0.1:" + std::to_string(port) + "  models=[]\n");
  }
  void SetUp() override { launch(); }

  std::optional<test::WireResponse> fetch(std::string_view raw, bool head = false) {
    return test::fetch("127.0.0.1", port, raw, head);
  }
  Client connect() {
    Client c;
    EXPECT_TRUE(c.connect("127.0.0.1", port));
    return c;
  }
};

TEST(ServeStart, NoArgumentsPrintsUsage) {
  Serve s;
  s.start({});
  EXPECT_EQ(s.wait_exit(), 1);
  EXPECT_EQ(s.err, "usage: serve <models_root> [port]\n");
  EXPECT_EQ(s.out, "");
}

TEST(ServeStart, PortInUseStopsWith101BeforeTheReadyLine) {
  test::TempDir dir;
  auto blocker = test::free_port();
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(blocker);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  write_config(dir, blocker);
  Serve serve;
  serve.start({dir.str()});
  EXPECT_EQ(serve.wait_exit(), 101);
  EXPECT_EQ(serve.out, "");
  EXPECT_EQ(serve.err.rfind("failed to bind port", 0), 0u) << serve.err;
  ::close(s);
}

TEST(ServeStart, LocalhostIsShownAsConfiguredAndServes) {
  test::TempDir dir;
  auto port = test::free_port();
  write_config(dir, port, "localhost");
  Serve serve;
  serve.start({dir.str()});
  EXPECT_EQ(serve.ready_line(), "VANTOREL_SERVING http://localhost:" + std::to_string(port) + "  models=[]\n");
  auto r = test::fetch("localhost", port, test::get_request("/help"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
}

// A name that resolves to [::1] first, then 127.0.0.1: with the port taken
// on [::1], serve must go on to the second address.
TEST(ServeStart, TheNextResolvedAddressIsTriedWhenOneFails) {
  test::TempDir dir;
  test::write_text(dir.file("hosts"), "::1 vt-two-addresses\n127.0.0.1 vt-two-addresses\n");
  const std::uint16_t port = test::free_port();
  int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  write_config(dir, port, "vt-two-addresses");
  Serve serve;
  serve.start({dir.str()}, std::nullopt, dir.file("hosts"));
  const std::string line = serve.ready_line();
  if (line.empty() && serve.wait_exit() == Serve::kNoNamespace) {
    ::close(blocker);
    GTEST_SKIP() << "no mount namespace for a hosts file of the test's own";
  }
  EXPECT_EQ(line, "VANTOREL_SERVING http://vt-two-addresses:" + std::to_string(port) + "  models=[]\n")
      << serve.err;
  auto r = test::fetch("127.0.0.1", port, test::get_request("/help"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  ::close(blocker);
}

TEST(ServeStart, FirstRunWritesThePortArgumentAndLaterRunsKeepIt) {
  test::TempDir dir;
  auto port = test::free_port();
  {
    Serve serve;
    serve.start({dir.str(), std::to_string(port)});
    EXPECT_EQ(serve.ready_line(), "VANTOREL_SERVING http://0.0.0.0:" + std::to_string(port) + "  models=[]\n");
  }
  std::string file = test::read_text(dir.file("config.toml"));
  EXPECT_EQ(file.rfind("port = " + std::to_string(port) + "\nbind = \"0.0.0.0\"\n", 0), 0u) << file;
  Serve again;
  again.start({dir.str(), "1"});
  EXPECT_EQ(again.ready_line(), "VANTOREL_SERVING http://0.0.0.0:" + std::to_string(port) + "  models=[]\n");
}

TEST(ServeStart, MissingModelsRootStillServes) {
  test::TempDir dir;
  const std::string root = dir.file("absent");
  auto port = test::free_port();
  Serve serve;
  serve.start({root, std::to_string(port)});
  EXPECT_EQ(serve.ready_line(), "VANTOREL_SERVING http://0.0.0.0:" + std::to_string(port) + "  models=[]\n");
  auto r = test::fetch("127.0.0.1", port, test::get_request("/nothing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404u);
  EXPECT_FALSE(std::filesystem::exists(root));
}

// A damaged file must not silently drop the admin key and open the server.
TEST(ServeStart, InvalidConfigurationRefusesToStart) {
  test::TempDir dir;
  const std::string text = "admin_key = \"secret\"\n[[api_tokens]]\ntoken = \"t\"\n";
  test::write_text(dir.file("config.toml"), text);
  Serve serve;
  serve.start({dir.str(), "9"});
  EXPECT_EQ(serve.wait_exit(), 101);
  EXPECT_EQ(serve.out, "");
  EXPECT_EQ(serve.err.rfind("invalid configuration " + dir.file("config.toml") + ": ", 0), 0u) << serve.err;
  EXPECT_EQ(test::read_text(dir.file("config.toml")), text);
}

TEST_F(Running, RepliesOnTheWire) {
  auto nf = fetch(test::get_request("/index.html"));
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404u);
  EXPECT_EQ(nf->body, "not found");
  EXPECT_EQ(nf->header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_FALSE(nf->header("Access-Control-Allow-Origin"));
  EXPECT_TRUE(nf->header("Date"));
  EXPECT_TRUE(nf->header("Server"));

  auto head = fetch("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404u);

  auto options = fetch("OPTIONS /v1/chat/completions HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200u);
  EXPECT_EQ(options->body, "{}");
  EXPECT_EQ(options->header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(options->header("Access-Control-Allow-Headers"), "*");
  EXPECT_FALSE(options->header("Access-Control-Allow-Methods"));

  auto admin_options = fetch("OPTIONS /admin/config HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(admin_options);
  EXPECT_EQ(admin_options->body, "{}");
  EXPECT_FALSE(admin_options->header("Access-Control-Allow-Origin"));

  auto help = fetch(test::get_request("/helpme"));
  ASSERT_TRUE(help);
  EXPECT_EQ(help->status, 200u);
  EXPECT_EQ(help->header("Content-Type"), "text/html; charset=utf-8");

  auto api = fetch(test::get_request("/openapi.json"));
  ASSERT_TRUE(api);
  EXPECT_EQ(api->header("Content-Type"), "application/json");
  EXPECT_EQ(api->header("Access-Control-Allow-Origin"), "*");

  auto admin_slash = fetch(test::get_request("/admin/"));
  ASSERT_TRUE(admin_slash);
  EXPECT_EQ(admin_slash->status, 404u);

  auto install_get = fetch(test::get_request("/install"));
  ASSERT_TRUE(install_get);
  EXPECT_EQ(install_get->status, 404u);

  auto version = fetch("GET / HTTP/2.0\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 505u);
  EXPECT_EQ(version->body, "This server only supports HTTP versions 1.0 and 1.1");

  auto too_big = fetch("POST /admin/save HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\n\r\n");
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413u);
}

TEST_F(Running, AdminApiFromThisMachine) {
  auto config = fetch("GET /admin/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->status, 200u);
  EXPECT_EQ(nlohmann::json::parse(config->body)["port"], port);
  EXPECT_FALSE(config->header("Access-Control-Allow-Origin"));

  // Another host name (a rebinding page) or a foreign origin is refused.
  auto rebound = fetch("GET /admin/config HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 401u);
  auto cross = fetch(test::post_request("/admin/save", R"({"admin_key":"x"})", "Origin: https://evil.example\r\n"));
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->status, 401u);

  // A save with the 100-continue handshake reaches the file.
  Client c = connect();
  std::string body = R"({"max_tokens_cap":7})";
  ASSERT_TRUE(c.send("POST /admin/save HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n"));
  auto interim = c.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  ASSERT_TRUE(c.send(body));
  auto saved = c.read_response();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->body, R"({"ok":true,"restart_needed":false})");
  EXPECT_NE(test::read_text(dir.file("config.toml")).find("max_tokens_cap = 7\n"), std::string::npos);

  // Keep-alive with a pipelined pair on the same connection.
  ASSERT_TRUE(c.send(test::get_request("/admin/tokens") + test::post_request("/admin/token-new", "{}")));
  auto tokens = c.read_response();
  auto made = c.read_response();
  ASSERT_TRUE(tokens && made);
  EXPECT_EQ(tokens->body, "[]");
  EXPECT_EQ(nlohmann::json::parse(made->body)["label"], "token");

  // The new token closes the /v1/ routes at once.
  auto closed = fetch(test::get_request("/v1/models"));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 401u);
  EXPECT_EQ(closed->header("Access-Control-Allow-Origin"), "*");
}

// What the gates see is what the HTTP layer makes of the wire: header values
// without their surrounding blanks, the URL as sent.
TEST_F(Running, KeysAsTheyArriveOnTheWire) {
  // Without a key, a loopback client naming [::1] without a port is at home.
  auto v6_host = fetch("GET /admin/config HTTP/1.1\r\nHost: [::1]\r\n\r\n");
  ASSERT_TRUE(v6_host);
  EXPECT_EQ(v6_host->status, 200u);

  const std::string key = "k 3y@\u00e9";
  auto set = fetch(test::post_request("/admin/save", nlohmann::json{{"admin_key", key}}.dump()));
  ASSERT_TRUE(set);
  ASSERT_EQ(set->body, R"({"ok":true,"restart_needed":false})");
  auto made = fetch(test::post_request("/admin/token-new", "{}", "Authorization: Bearer " + key + "\r\n"));
  ASSERT_TRUE(made);
  const std::string token = nlohmann::json::parse(made->body)["token"];

  struct Case {
    const char* name;
    std::string url;
    std::string headers;
    unsigned status;
  };
  const Case cases[] = {
      {"bearer", "/admin/config", "Authorization: Bearer " + key + "\r\n", 200},
      {"blanks around the value", "/admin/config", "Authorization: \t  Bearer " + key + " \t \r\n", 200},
      {"two spaces after Bearer", "/admin/config", "Authorization: Bearer  " + key + "\r\n", 401},
      {"blank inside the key's end", "/admin/config", "Authorization: Bearer k 3y@\r\n", 401},
      {"key encoded in the URL", "/admin/config?key=k%203y%40%C3%A9", "", 200},
      {"key with the space as plus", "/admin/config?key=k+3y%40%C3%A9", "", 401},
      {"token with blanks around it", "/v1/models", "Authorization:    Bearer " + token + "   \r\n", 200},
      {"admin key is no token", "/v1/models", "Authorization: Bearer " + key + "\r\n", 401},
  };
  for (const Case& c : cases) {
    auto r = fetch(test::get_request(c.url, c.headers));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
  }
}

// A body the layer refuses (over the cap, only known while a chunked body
// arrives) must not reach the route as an empty one: no token is made and
// the file is not rewritten.
TEST_F(Running, ARefusedBodyChangesNothing) {
  const std::string before = test::read_text(dir.file("config.toml"));
  const std::string chunk(16 * 1024 * 1024 + 1, 'x');
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  Client c = connect();
  c.send("POST /admin/token-new HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
         std::string(size) + chunk + "\r\n0\r\n\r\n");
  auto refused = c.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413u);

  auto tokens = fetch(test::get_request("/admin/tokens"));
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->body, "[]");
  EXPECT_EQ(test::read_text(dir.file("config.toml")), before);
  auto open = fetch(test::get_request("/v1/models"));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 200u);
}

// The process's peak resident memory in KiB, as the kernel keeps it.
std::size_t peak_kib(pid_t pid) {
  std::string status = test::read_text("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

// A body nested far deeper, or holding far more values, than any request
// needs is answered like any body that is not JSON, and costs the server no
// more than a flat body its size.
TEST_F(Running, DeepOrCrowdedBodiesCostNoMoreThanFlatOnes) {
  // serve is started again with glibc's mmap threshold fixed, so that every
  // block of a body's size is mapped on its own and unmapped when freed, and
  // the peak follows what a request holds at once. Left to adjust itself, the
  // threshold rises past such blocks, freed ones stay in the arena of the
  // thread that freed them, and whether a later body's blocks land on those
  // pages or on fresh ones (up to 32 MiB more) depends on which I/O threads
  // run its handlers.
  ASSERT_NO_FATAL_FAILURE(launch("", {"GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072"}));
  // Reading and parsing a body at the cap takes serve seconds under
  // ThreadSanitizer on a busy machine: far longer than a small reply.
  auto post = [this](const char* url, const std::string& body) -> std::optional<test::WireResponse> {
    Client c = connect();
    c.timeout = std::chrono::seconds(60);
    if (!c.send(test::post_request(url, body))) return std::nullopt;
    return c.read_response();
  };
  const std::size_t size = 16 * 1024 * 1024;
  const std::string flat = R"({"x":")" + std::string(size - 8, 'a') + R"("})";
  const std::string deep(size, '[');
  // Some five and a half million empty objects: each would cost the parser
  // a record many times its three bytes.
  std::string crowded = R"({"m":[{})";
  while (crowded.size() + 5 <= size) crowded += ",{}";
  crowded += "]}";
  ASSERT_EQ(flat.size(), size);
  for (const char* url : {"/admin/save", "/v1/chat/completions"}) {
    auto as_empty = fetch(test::post_request(url, "{}"));
    auto flat_reply = post(url, flat);
    const std::size_t after_flat = peak_kib(serve.pid);
    ASSERT_TRUE(as_empty && flat_reply) << url;
    EXPECT_EQ(flat_reply->body, as_empty->body) << url;
    EXPECT_GT(after_flat, 0u);
    struct Shape {
      const char* name;
      const std::string& body;
    };
    for (const Shape& shape : {Shape{"deep", deep}, Shape{"crowded", crowded}}) {
      auto reply = post(url, shape.body);
      const std::size_t after = peak_kib(serve.pid);
      ASSERT_TRUE(reply) << url << ", " << shape.name;
      EXPECT_EQ(reply->body, as_empty->body) << url << ", " << shape.name;
      EXPECT_LT(after - after_flat, 32u * 1024)
          << url << ", " << shape.name << ": peak grew from " << after_flat << " KiB";
    }
  }
}

// Running out of descriptors must not end the server: once connections
// close, it accepts again.
TEST(ServeAccept, OutOfDescriptorsIsRidenOut) {
  test::TempDir dir;
  auto port = test::free_port();
  write_config(dir, port);
  Serve serve;
  serve.start({dir.str()}, 24);
  ASSERT_EQ(serve.ready_line(), "VANTOREL_SERVING http://127.0.0.1:" + std::to_string(port) + "  models=[]\n");
  {
    std::vector<Client> many(40);
    for (Client& c : many) ASSERT_TRUE(c.connect("127.0.0.1", port));
    // Some of these were accepted; the rest wait in the backlog.
    auto r = many.front().send(test::get_request("/help"));
    (void)r;
  }
  auto r = test::fetch("127.0.0.1", port, test::get_request("/help"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  int status = 0;
  EXPECT_EQ(::waitpid(serve.pid, &status, WNOHANG), 0) << "serve has ended";
}

}  // namespace
}  // namespace vt::server
