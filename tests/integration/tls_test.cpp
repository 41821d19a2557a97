// Own TLS through the running binary: serving HTTPS over HTTP/2 and
// HTTP/1.1 to real clients (curl, nghttp, h2load, openssl), reading the
// certificate and key by path or from inherited descriptors as an ordinary
// user, the privilege hand-over when started as root, and every failure's
// line and exit status.
//
// The test program runs as root here: "an ordinary user" is nobody
// (65534), reached through setpriv.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "mock_api.hpp"
#include "server_binary.hpp"
#include "support/process.hpp"

#ifdef ZK_MOCK_API_BINARY

namespace zk::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::uint32_t kNobody = 65534;
const std::string kBasicAdmin = "Basic YWRtaW46YWRtaW4=";  // admin:admin

bool exists(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

ProcessResult runTool(const std::string& program, std::vector<std::string> args) {
  ProcessOptions options;
  options.args = std::move(args);
  options.env = cleanEnvironment();
  return run(program, options);
}

// Whether every directory above `path` lets others through and the file
// lets them execute it.
bool othersCanExecute(const std::string& path) {
  std::filesystem::path p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  for (p = p.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  }
  return true;
}

// What every test here shares: a certificate and keys made with the openssl
// command, the web application's directory, the mock API, and the server
// binary where nobody can run it. Files that nobody must read are in a
// private directory.
class TlsServing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new TempDir();
    ::chmod(files_->path().c_str(), 0755);
    const std::string dir = files_->path();
    auto made = runTool("/usr/bin/openssl",
                        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/key.pem", "-out",
                         dir + "/cert.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
                         "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    ASSERT_EQ(made.status, 0) << made.err;
    auto other = runTool("/usr/bin/openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                                              "-out", dir + "/other-key.pem"});
    ASSERT_EQ(other.status, 0) << other.err;
    files_->mkdir("private");
    std::filesystem::copy_file(dir + "/key.pem", dir + "/private/key.pem");
    ::chmod((dir + "/private").c_str(), 0700);
    ::chmod((dir + "/private/key.pem").c_str(), 0600);
    for (const char* name : {"cert.pem", "key.pem", "other-key.pem"}) ::chmod((dir + "/" + name).c_str(), 0644);

    files_->write("www/index.html", "<!doctype html><title>index</title>\n");
    files_->write("www/app.js", std::string(200 * 1024, 'j'));
    ::chmod((dir + "/www").c_str(), 0755);

    binary_ = kServer;
    if (!othersCanExecute(binary_)) {
      std::filesystem::copy_file(kServer, dir + "/zentrik-controller-ui-server");
      binary_ = dir + "/zentrik-controller-ui-server";
      ::chmod(binary_.c_str(), 0755);
    }
    mock_ = new MockApi();
  }
  static void TearDownTestSuite() {
    delete mock_;
    delete files_;
  }
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to start the server as root and as nobody";
    ASSERT_TRUE(mock_->ready());
  }

  static std::string path(const std::string& name) { return files_->path() + "/" + name; }

  struct Start {
    Start(std::vector<std::string> a, bool nobody = true) : args(std::move(a)), as_nobody(nobody) {}  // NOLINT
    std::vector<std::string> args;  // besides address, API host and static path
    bool as_nobody;
    std::map<std::string, std::string> env;
    std::vector<int> fds;            // handed over as descriptors 3, 4, ...
  };

  // The server on a fresh port; `port` is set to it.
  std::unique_ptr<RunningProcess> start(const Start& s) {
    port_ = freePort();
    ProcessOptions options;
    options.env = cleanEnvironment();
    for (const auto& [k, v] : s.env) options.env[k] = v;
    options.inherited_fds = s.fds;
    std::vector<std::string> args = {"-http-host", "127.0.0.1", "-http-port", std::to_string(port_), "-api-hosts",
                                     mock_->url(), "-app-static-path", path("www")};
    args.insert(args.end(), s.args.begin(), s.args.end());
    if (s.as_nobody) {
      options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", binary_};
      options.args.insert(options.args.end(), args.begin(), args.end());
      return std::make_unique<RunningProcess>("/usr/bin/setpriv", options);
    }
    options.args = std::move(args);
    return std::make_unique<RunningProcess>(binary_, options);
  }

  // Waits for the listening line and for the port to take connections.
  bool ready(RunningProcess& server) {
    if (!server.waitForOutput("Listening with TLS on: 127.0.0.1:" + std::to_string(port_) + "\n", 20s)) return false;
    for (int i = 0; i < 200; ++i) {
      auto probe = curl({"-o", "/dev/null", url("/")});
      if (probe.status == 0) return true;
      ::usleep(20000);
    }
    return false;
  }

  // Runs to its end a server that must fail.
  ProcessResult failing(const Start& s) {
    auto server = start(s);
    return server->wait(20s);
  }

  std::string url(const std::string& target) const { return "https://127.0.0.1:" + std::to_string(port_) + target; }

  static ProcessResult curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"-sS", "-k", "--max-time", "15"});
    return runTool("/usr/bin/curl", std::move(args));
  }

  // One request: status line and headers (-i), the body, then the HTTP
  // version curl used.
  static std::string fetch(std::vector<std::string> args) {
    args.insert(args.begin(), {"-i", "-w", "\n[version %{http_version}]"});
    auto r = curl(std::move(args));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  static std::string uidOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line, uid, gid;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) == 0) uid = line;
      if (line.rfind("Gid:", 0) == 0) gid = line;
    }
    return uid + " " + gid;
  }

  // What the open descriptors of `pid` point at.
  static std::vector<std::string> openFiles(pid_t pid) {
    std::vector<std::string> targets;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(entry.path(), ec);
      if (!ec) targets.push_back(target.string());
    }
    return targets;
  }

  // Whether `pid` is gone (or only a zombie left for whoever adopted it).
  static bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      std::size_t close = text.rfind(')');
      if (close == std::string::npos || text.compare(close + 2, 1, "Z") == 0) return true;
      ::usleep(20000);
    }
    return false;
  }

  // The child processes of `parent`.
  static std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = ::readdir(proc)) {
      std::string name = entry->d_name;
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::ifstream stat("/proc/" + name + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      std::size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent) children.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    ::closedir(proc);
    return children;
  }

  static inline TempDir* files_ = nullptr;
  static inline MockApi* mock_ = nullptr;
  static inline std::string binary_;
  int port_ = 0;
};

const std::string kIndex = "<!doctype html><title>index</title>\n";

TEST_F(TlsServing, OrdinaryUserServesHttpsByPathOverBothProtocols) {
  auto server = start({{"-tls", "-cert", path("cert.pem"), "-key", path("key.pem"), "-csrf=false", "-hsts"}});
  ASSERT_TRUE(ready(*server)) << server->output() << server->errors();
  EXPECT_THAT(uidOf(server->pid()), HasSubstr("Uid:\t65534\t65534"));
  EXPECT_EQ(count(server->output(), "INFO: Listening with TLS on: 127.0.0.1:" + std::to_string(port_) + "\n"), 1u);
  EXPECT_THAT(server->output(), Not(HasSubstr("INFO: Listening on:")));

  // ALPN: HTTP/2 when curl offers it, HTTP/1.1 when that is all it offers.
  std::string h2 = fetch({"--http2", url("/")});
  EXPECT_THAT(h2, StartsWith("HTTP/2 200"));
  EXPECT_THAT(h2, HasSubstr("\r\nstrict-transport-security: max-age=86400\r\n"));
  EXPECT_THAT(h2, HasSubstr("\r\n\r\n" + kIndex + "\n[version 2]"));
  std::string h1 = fetch({"--http1.1", url("/")});
  EXPECT_THAT(h1, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(h1, HasSubstr("\r\nStrict-Transport-Security: max-age=86400\r\n"));
  EXPECT_THAT(h1, HasSubstr("\r\n\r\n" + kIndex + "\n[version 1.1]"));

  // A file larger than every flow-control window, a HEAD, and the path-cleaning redirect.
  auto asset = curl({"--http2", "-o", "-", url("/app.js")});
  EXPECT_EQ(asset.out, std::string(200 * 1024, 'j'));
  std::string head = fetch({"--http2", "-I", url("/app.js")});
  EXPECT_THAT(head, StartsWith("HTTP/2 200"));
  EXPECT_THAT(head, HasSubstr("\r\ncontent-length: 204800\r\n"));
  std::string redirect = fetch({"--http2", "--path-as-is", url("/a/./b?x=1")});
  EXPECT_THAT(redirect, StartsWith("HTTP/2 301"));
  EXPECT_THAT(redirect, HasSubstr("\r\nlocation: /a/b?x=1\r\n"));

  // The API relay: log in through the mock API, then call it with the session cookie.
  TempDir jar_dir;
  std::string jar = jar_dir.path() + "/cookies";
  std::string login = fetch({"--http2", "-X", "POST", "-H", "Authorization: " + kBasicAdmin, "-c", jar,
                             url("/api/v1/auth/login")});
  EXPECT_THAT(login, StartsWith("HTTP/2 200"));
  EXPECT_THAT(login, HasSubstr("set-cookie: zk-at="));
  std::string things = fetch({"--http2", "-b", jar, url("/api/v1/things")});
  EXPECT_THAT(things, StartsWith("HTTP/2 200"));
  EXPECT_THAT(things, HasSubstr("\"Alpha\""));
  std::string things11 = fetch({"--http1.1", "-b", jar, url("/api/v1/things")});
  EXPECT_THAT(things11, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(mock_->requests(), HasSubstr("POST /api/v1/auth/login 200"));
  EXPECT_EQ(count(mock_->requests(), "GET /api/v1/things 200"), 2u);

  // CORS over HTTP/2: a preflight answered in the chain.
  std::string preflight = fetch({"--http2", "-X", "OPTIONS", "-H", "Origin: https://anywhere.test", "-H",
                                 "Access-Control-Request-Method: POST", url("/api/v1/things")});
  EXPECT_THAT(preflight, StartsWith("HTTP/2 204"));
  EXPECT_THAT(preflight, HasSubstr("\r\naccess-control-allow-origin: *\r\n"));

  // TLS 1.1 is refused: openssl offers it, the server says no.
  auto old = runTool("/usr/bin/openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(port_), "-tls1_1",
                                          "-cipher", "DEFAULT:@SECLEVEL=0"});
  EXPECT_NE(old.status, 0);
  EXPECT_THAT(old.out + old.err, HasSubstr("alert protocol version"));
  EXPECT_THAT(old.out, HasSubstr("Cipher is (NONE)"));
  auto modern = runTool("/usr/bin/openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(port_),
                                             "-alpn", "h2,http/1.1", "-tls1_2"});
  EXPECT_THAT(modern.out, HasSubstr("ALPN protocol: h2"));
  EXPECT_THAT(modern.out, HasSubstr("Protocol  : TLSv1.2"));

  auto stopped = server->stop();
  EXPECT_THAT(stopped.err, HasSubstr("http: TLS handshake error from 127.0.0.1:"));
  EXPECT_THAT(stopped.err, HasSubstr(": unsupported protocol\n"));
}

TEST_F(TlsServing, CsrfRefusesOverHttp2Too) {
  auto server = start({{"-tls", "-cert", path("cert.pem"), "-key", path("key.pem")}});
  ASSERT_TRUE(ready(*server)) << server->output() << server->errors();
  std::string page = fetch({"--http2", url("/")});
  EXPECT_THAT(page, StartsWith("HTTP/2 200"));
  EXPECT_THAT(page, HasSubstr("set-cookie: csrf_token="));
  std::string refused = fetch({"--http2", "-X", "POST", "-H", "Authorization: " + kBasicAdmin, "-H",
                               "Origin: " + url(""), url("/api/v1/auth/login")});
  EXPECT_THAT(refused, StartsWith("HTTP/2 403"));
}

TEST_F(TlsServing, Http2ToolsFetchAndRelay) {
  if (!exists("/usr/bin/nghttp") || !exists("/usr/bin/h2load")) {
    GTEST_SKIP() << "nghttp2's tools are missing: scripts/setup.sh http2 installs them";
  }
  auto server = start({{"-tls", "-cert", path("cert.pem"), "-key", path("key.pem"), "-csrf=false"}});
  ASSERT_TRUE(ready(*server)) << server->output() << server->errors();

  auto page = runTool("/usr/bin/nghttp", {"-v", url("/")});
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_THAT(page.out, HasSubstr(") :status: 200\n"));
  EXPECT_THAT(page.out, HasSubstr(kIndex));
  EXPECT_THAT(page.out, HasSubstr("recv SETTINGS frame"));

  auto login = runTool("/usr/bin/nghttp", {"-v", "-H", ":method: POST", "-H", "authorization: " + kBasicAdmin,
                                           url("/api/v1/auth/login")});
  EXPECT_THAT(login.out, HasSubstr(") :status: 200\n"));
  EXPECT_THAT(login.out, HasSubstr("set-cookie: zk-at="));

  // Many streams on few connections: every request answered.
  auto load = runTool("/usr/bin/h2load", {"-n", "400", "-c", "4", "-m", "50", url("/app.js")});
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_THAT(load.out, HasSubstr("requests: 400 total, 400 started, 400 done, 400 succeeded, 0 failed"));
  EXPECT_THAT(load.out, HasSubstr("Application protocol: h2"));
}

TEST_F(TlsServing, OrdinaryUserReadsInheritedDescriptors) {
  // The key is readable by root only: the test opens it and hands it over.
  int cert = ::open(path("cert.pem").c_str(), O_RDONLY | O_CLOEXEC);
  int key = ::open(path("private/key.pem").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(cert, 0);
  ASSERT_GE(key, 0);
  Start handed({"-tls", "-cert", "/handed/over/cert.pem", "-key", "/handed/over/key.pem"});
  handed.env = {{"ZENTRIK_CONTROLLER_FD_READ", "true"}};
  handed.fds = {cert, key};
  auto server = start(handed);
  ::close(cert);
  ::close(key);
  ASSERT_TRUE(ready(*server)) << server->output() << server->errors();
  std::string page = fetch({"--http2", url("/")});
  EXPECT_THAT(page, StartsWith("HTTP/2 200"));
}

TEST_F(TlsServing, OrdinaryUserFailures) {
  struct Case {
    const char* what;
    Start start;
    std::string line;  // the error line's beginning
  };
  Start not_handed({"-tls", "-cert", path("cert.pem"), "-key", path("key.pem")});
  not_handed.env = {{"ZENTRIK_CONTROLLER_FD_READ", "true"}};
  const Case cases[] = {
      {"certificate missing",
       {{"-tls", "-cert", path("none.pem"), "-key", path("key.pem")}},
       "ERROR: failed to load TLS cert: could not open file " + path("none.pem") + ": "},
      {"key unreadable for the user",
       {{"-tls", "-cert", path("cert.pem"), "-key", path("private/key.pem")}},
       "ERROR: failed to load TLS key: could not open file " + path("private/key.pem") + ": "},
      {"descriptors announced but not handed over",
       not_handed,
       "ERROR: failed to load TLS cert: read error: file name=" + path("cert.pem") + ", file descriptor=3, error="},
  };
  for (const Case& c : cases) {
    auto r = failing(c.start);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_THAT(r.out, StartsWith(c.line)) << c.what;
    EXPECT_THAT(r.out, Not(HasSubstr("Listening"))) << c.what;
  }
  // The key-file error names the permission problem.
  auto denied = failing(cases[1].start);
  EXPECT_THAT(denied.out, HasSubstr(": Permission denied\n"));
}

TEST_F(TlsServing, KeyOfAnotherCertificateIsNoPair) {
  auto r = failing({{"-tls", "-cert", path("cert.pem"), "-key", path("other-key.pem"), "-app-log-level", "debug"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, ::testing::ContainsRegex("^ERROR: Failed to create TLS key pair: tls: private key does not "
                                              "match public key \\[serve_tls\\.cpp => router\\.router\\.serveTLS:[0-9]+\\]\n"));
  // Returned, not ended there: the start-up sequence logs it once more.
  EXPECT_THAT(r.out, HasSubstr("\nERROR: tls: private key does not match public key [main.cpp => main.main:"));
  EXPECT_THAT(r.out, Not(HasSubstr("Listening")));
}

TEST_F(TlsServing, RootHandsOverToNobody) {
  // The key is readable by root only; the copy gets it on descriptor 4.
  auto server = start({{"-tls", "-cert", path("cert.pem"), "-key", path("private/key.pem"), "-user", "nobody",
                        "-group", "nogroup"},
                       false});
  ASSERT_TRUE(ready(*server)) << server->output() << server->errors();
  std::string page = fetch({"--http2", url("/")});
  EXPECT_THAT(page, StartsWith("HTTP/2 200"));

  auto children = childrenOf(server->pid());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_THAT(uidOf(server->pid()), HasSubstr("Uid:\t0\t0"));
  EXPECT_THAT(uidOf(children[0]), HasSubstr("Uid:\t65534\t65534\t65534\t65534"));
  EXPECT_THAT(uidOf(children[0]), HasSubstr("Gid:\t65534\t65534\t65534\t65534"));
  // The copy read the certificate and key and holds neither open.
  for (const auto& target : openFiles(children[0])) {
    EXPECT_THAT(target, Not(HasSubstr(".pem"))) << "an open descriptor of the copy";
  }
  // Written once, by the copy.
  EXPECT_EQ(count(server->output(), "Listening with TLS on:"), 1u);

  // The copy ends (by a signal): the root process reports it and fails.
  ::kill(children[0], SIGTERM);
  auto ended = server->wait(20s);
  EXPECT_EQ(ended.status, 1);
  EXPECT_THAT(ended.out, HasSubstr("\nERROR: failed to drop privileges "));
  EXPECT_EQ(count(ended.out, "Listening with TLS on:"), 1u);
}

TEST_F(TlsServing, StoppingTheRootProcessStopsItsCopy) {
  struct Case {
    int signal;
    const char* name;  // as the wait reports it
  };
  const Case cases[] = {{SIGTERM, "Terminated"}, {SIGINT, "Interrupt"}, {SIGHUP, "Hangup"}, {SIGQUIT, "Quit"}};
  for (const Case& c : cases) {
    auto server = start({{"-tls", "-cert", path("cert.pem"), "-key", path("private/key.pem"), "-user", "nobody",
                          "-group", "nogroup"},
                         false});
    ASSERT_TRUE(ready(*server)) << server->output() << server->errors();
    auto children = childrenOf(server->pid());
    ASSERT_EQ(children.size(), 1u) << c.name;

    // The root process passes the signal on and reports how its copy ended.
    ::kill(server->pid(), c.signal);
    auto ended = server->wait(20s);
    EXPECT_EQ(ended.status, 1) << c.name;
    EXPECT_THAT(ended.out, HasSubstr("\nERROR: failed to drop privileges signal: " + std::string(c.name))) << c.name;
    EXPECT_TRUE(endsWithin(children[0], 5s)) << c.name;
    EXPECT_NE(curl({"-o", "/dev/null", url("/")}).status, 0) << c.name << ": still served";
  }
}

TEST_F(TlsServing, CopyEndsWhenItsRootProcessIsKilled) {
  auto server = start({{"-tls", "-cert", path("cert.pem"), "-key", path("private/key.pem"), "-user", "nobody",
                        "-group", "nogroup"},
                       false});
  ASSERT_TRUE(ready(*server)) << server->output() << server->errors();
  auto children = childrenOf(server->pid());
  ASSERT_EQ(children.size(), 1u);

  // Nothing can be passed on from a killed process: the copy learns of its
  // parent's end from the kernel.
  ::kill(server->pid(), SIGKILL);
  server->wait(20s);
  EXPECT_TRUE(endsWithin(children[0], 10s));
  EXPECT_NE(curl({"-o", "/dev/null", url("/")}).status, 0) << "still served";
}

TEST_F(TlsServing, RootFailures) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> parts;  // in the output
  };
  const Case cases[] = {
      {"unknown user",
       {"-user", "no-such-user-here", "-group", "nogroup"},
       {"ERROR: failed to get uid:guid unknown user no-such-user-here,"}},
      {"root as user",
       {"-user", "root", "-group", "nogroup"},
       {"ERROR: failed to drop privileges cannot use root(0) as user\n"}},
      {"certificate that cannot be opened",
       {"-user", "nobody", "-group", "nogroup", "-cert", path("none.pem")},
       {"Failed to open file: " + path("none.pem"), "ERROR: failed to drop privileges "}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-tls", "-cert", path("cert.pem"), "-key", path("key.pem")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = failing({args, false});
    EXPECT_EQ(r.status, 1) << c.what;
    for (const auto& part : c.parts) EXPECT_THAT(r.out, HasSubstr(part)) << c.what;
    EXPECT_THAT(r.out, Not(HasSubstr("Listening"))) << c.what;
  }
}

}  // namespace
}  // namespace zk::test

#endif  // ZK_MOCK_API_BINARY
