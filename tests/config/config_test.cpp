/*
 * Runs Init over made-up arguments and environments and checks the resulting Config, the error
 * text and the log output. The cases go through runInit, which supplies a fresh FlagSet, a map in
 * place of the process environment and a pipe as the log target, so no option value carries over
 * from one run to the next. Values that make Init end the process are checked in death tests,
 * which run it in a child.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

namespace zk::config {
namespace {

using namespace std::chrono_literals;

// Runs Init on a fresh option set with the given arguments and environment,
// capturing the log lines it writes.
struct InitRun {
  // Starts as an error, so a result that was never assigned cannot pass for a successful run.
  Result<Config> result = Error("not run");
  std::string log;
};

InitRun runInit(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  // The lowest threshold used here, debug, lets the tests also assert that nothing at all was
  // logged.
  log::Init(fds[1], log::kDebug);
  FlagSet set;
  InitRun run;
  // A missing name gives nullopt and a name mapped to "" gives an empty text, so Init can be
  // tested with a variable that is unset and with one that is set but empty.
  run.result = Init(set, "prog", args, [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  // The log leaves the pipe before the write end is closed, so it keeps no closed descriptor. The
  // close must come before the reading: while a write end is open, read() would wait for more
  // instead of reporting the end.
  log::Init(-1, log::kQuiet);
  ::close(fds[1]);
  // Nothing reads the pipe while Init runs, so its log output must fit in the pipe's buffer;
  // otherwise the write would block and the test hang.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) run.log.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return run;
}

// Stops right after "config.Init:", so tests compare it with the start of the log and do not
// depend on what follows.
const char* const kProxyLine =
    "INFO: Assuming operation behind a TLS-terminating proxy. If no such proxy is used, start with the -no-tls option. "
    "[config.cpp => config.Init:";

// With no arguments and no environment, each field must show its table default. CSRF is then on
// and neither -tls nor -no-tls is given, which is why a successful run still logs the proxy line.
TEST(ConfigInit, DefaultsOfTheTable) {
  auto run = runInit({});
  ASSERT_TRUE(run.result.ok()) << run.result.error().message();
  const Config& c = run.result.value();
  EXPECT_EQ(c.HTTPHost, "0.0.0.0");
  EXPECT_EQ(c.HTTPPort, 8080);
  EXPECT_EQ(c.HTTPWriteTimeout, 60s);
  EXPECT_EQ(c.HTTPReadTimeout, 60s);
  EXPECT_FALSE(c.TLS);
  EXPECT_EQ(c.TLSCert, "server.crt");
  EXPECT_EQ(c.TLSKey, "server.key");
  EXPECT_FALSE(c.NoTLS);
  EXPECT_FALSE(c.HSTS);
  // In seconds: the 24 hours that the help text of hsts-max-age promises.
  EXPECT_EQ(c.HSTSMaxAge, 86400);
  EXPECT_TRUE(c.CSP);
  EXPECT_EQ(c.CSPRules,
            "default-src 'self'; font-src 'self' data:; script-src 'self' 'unsafe-eval'; connect-src 'self'; img-src "
            "'self' data:; style-src 'self' 'unsafe-inline';base-uri 'self';form-action 'self'");
  EXPECT_TRUE(c.XFrameOptions);
  EXPECT_TRUE(c.CSRF);
  EXPECT_EQ(c.CSRFSecret, "");
  EXPECT_EQ(c.CSRFCookieMaxAge, 43200);
  EXPECT_TRUE(c.CSRFTrustedOrigins.empty());
  EXPECT_TRUE(c.CORSAllowedOrigins.empty());
  EXPECT_TRUE(c.CORSAllowedMethods.empty());
  EXPECT_FALSE(c.CORSAllowCredentials);
  EXPECT_EQ(c.CookieDomain, "");
  EXPECT_EQ(c.CookiePath, "/");
  EXPECT_EQ(c.CookieLoggedInName, "zk-logged-in");
  EXPECT_EQ(c.CookieAccessName, "zk-at");
  EXPECT_EQ(c.CookieRefreshName, "zk-rt");
  EXPECT_TRUE(c.BrowserSecExcl.empty());
  EXPECT_EQ(c.AppLogLevel, log::kInfo);
  EXPECT_EQ(c.AppStaticPath, "/usr/share/zentrik-controller-ui/www/");
  EXPECT_EQ(c.AppIndexFile, "index.html");
  EXPECT_TRUE(c.AppCompress);
  EXPECT_EQ(c.AppCache, 168h);
  EXPECT_FALSE(c.AppRequestLog);
  EXPECT_TRUE(c.APIHosts.empty());
  EXPECT_FALSE(c.APITLSInsecure);
  EXPECT_EQ(c.APITimeout, 60s);
  EXPECT_EQ(c.User, "zentrik-controller");
  EXPECT_EQ(c.Group, "zentrik-controller");
  EXPECT_FALSE(c.Version);
  // rfind with position 0 can match only at the very start, which makes it a "starts with" test.
  EXPECT_EQ(run.log.rfind(kProxyLine, 0), 0u) << run.log;
  // One line feed means the proxy line is the only one logged.
  EXPECT_EQ(std::count(run.log.begin(), run.log.end(), '\n'), 1);
}

// The command line wins over the environment, and the environment over the default. Each case
// lists arguments and environment, then the expected port, read timeout and host; fields a case
// does not set keep their defaults. Integers may carry a base prefix, so "0x10" gives 16.
TEST(ConfigInit, Precedence) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::int64_t port;
    Duration read_timeout;
    std::string host;
  };
  const Case cases[] = {
      {{"-http-port", "9000"}, {{"ZENTRIK_UI_SERVER_HTTP_PORT", "9090"}}, 9000, 60s, "0.0.0.0"},
      // A command-line value equal to the default counts as not given.
      {{"-http-port", "8080"}, {{"ZENTRIK_UI_SERVER_HTTP_PORT", "9090"}}, 9090, 60s, "0.0.0.0"},
      {{"-http-read-timeout", "60s"}, {{"ZENTRIK_UI_SERVER_HTTP_READ_TIMEOUT", "30s"}}, 8080, 30s, "0.0.0.0"},
      {{}, {{"ZENTRIK_UI_SERVER_HTTP_PORT", "0x10"}}, 16, 60s, "0.0.0.0"},
      // The empty variable counts as unset.
      {{}, {{"ZENTRIK_UI_SERVER_HTTP_HOST", ""}}, 8080, 60s, "0.0.0.0"},
      {{}, {{"ZENTRIK_UI_SERVER_HTTP_HOST", "127.0.0.1"}}, 8080, 60s, "127.0.0.1"},
      {{"-http-host", "::1"}, {{"ZENTRIK_UI_SERVER_HTTP_HOST", "127.0.0.1"}}, 8080, 60s, "::1"},
  };
  for (const auto& c : cases) {
    auto run = runInit(c.args, c.env);
    // Ends the test here on a failed run, as the lines below read the Config through the result.
    ASSERT_TRUE(run.result.ok());
    EXPECT_EQ(run.result->HTTPPort, c.port);
    EXPECT_EQ(run.result->HTTPReadTimeout, c.read_timeout);
    EXPECT_EQ(run.result->HTTPHost, c.host);
  }
}

TEST(ConfigInit, BooleansFromEnvironmentAndCommandLine) {
  EXPECT_FALSE(runInit({}, {{"ZENTRIK_UI_SERVER_CSP", "false"}}).result->CSP);
  EXPECT_FALSE(runInit({"-csp=false"}).result->CSP);
  // "-csp false": the word ends the options, so the port after it is ignored.
  auto run = runInit({"-csp", "false", "-http-port", "1"});
  // "-csp" on its own means true, and the port stays at its default instead of becoming 1.
  EXPECT_TRUE(run.result->CSP);
  EXPECT_EQ(run.result->HTTPPort, 8080);
}

// Splitting neither trims blanks nor drops empty items: "/x, /y" keeps the blank in " /y", so
// looking up "/y" finds nothing, and "a,,b," gives four items, two of them empty. An empty text is
// the exception: it gives an empty list, not a list with one empty item.
TEST(ConfigInit, ListsSplitAtEveryComma) {
  auto run = runInit({"-api-hosts", "http://a:1,http://b:2", "-browser-security-exclusions", "/x, /y",
                      "-cors-allowed-origins", "a,,b,", "-csrf-trusted-origins", ""});
  ASSERT_TRUE(run.result.ok());
  EXPECT_EQ(run.result->APIHosts, (std::vector<std::string>{"http://a:1", "http://b:2"}));
  EXPECT_EQ(run.result->BrowserSecExcl, (std::vector<std::string>{"/x", " /y"}));
  EXPECT_FALSE(run.result->isBrowserSecExcluded("/y"));
  EXPECT_TRUE(run.result->isBrowserSecExcluded(" /y"));
  EXPECT_EQ(run.result->CORSAllowedOrigins, (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_TRUE(run.result->CSRFTrustedOrigins.empty());
}

// These options have defaults that are not empty, so an empty value on the command line differs
// from the default, counts as given and is refused. An empty environment variable, in contrast,
// falls back to the default.
TEST(ConfigInit, MissingParameter) {
  for (const char* name : {"http-host", "cert", "key", "csp-rules", "cookie-path", "cookie-logged-in-name",
                           "cookie-access-name", "cookie-refresh-name", "app-log-level", "app-static-path",
                           "app-index-file", "user", "group"}) {
    auto run = runInit({std::string("-") + name + "="});
    ASSERT_FALSE(run.result.ok()) << name;
    EXPECT_EQ(run.result.error().message(), std::string("Missing parameter: ") + name + " ()");
  }
  // Empty defaults accept the empty text.
  EXPECT_TRUE(runInit({"-api-hosts", "", "-cookie-domain="}).result.ok());
}

// The returned error is general; the log names the two options. The warning must be the first
// thing logged.
TEST(ConfigInit, TlsAndNoTlsTogether) {
  auto run = runInit({"-tls", "-no-tls"});
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().message(), "invalid parameter combination");
  EXPECT_EQ(run.log.rfind("WARNING: Specifying -tls and -no-tls is mutually exclusive. [config.cpp => config.Init:", 0),
            0u)
      << run.log;
}

// Each argument removes one condition for the proxy line: TLS is settled either way, CSRF is off,
// or only the version is wanted. The log must be completely empty, so a new message in Init on one
// of these paths fails this test.
TEST(ConfigInit, ProxyLineOnlyBehindAProxyWithCsrf) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-no-tls"}, {"-tls"}, {"-csrf=false"}, {"-version"}}) {
    auto run = runInit(args);
    ASSERT_TRUE(run.result.ok());
    EXPECT_EQ(run.log, "") << args[0];
  }
}

TEST(ConfigInit, DeprecatedIdpRedirectOnlyLogs) {
  // -no-tls keeps the proxy line out of this run, leaving the deprecation line at the start of the
  // log.
  auto run = runInit({"-idp-https-redirect", "-no-tls"});
  ASSERT_TRUE(run.result.ok());
  EXPECT_EQ(run.log.rfind("INFO: Setting idp-https-redirect is no longer required, parameter will be removed in "
                          "upcoming major release. [config.cpp => config.Init:",
                          0),
            0u)
      << run.log;
}

// Case does not matter, and an unknown word such as "loud" selects the info level instead of
// failing the start.
TEST(ConfigInit, LogLevelWords) {
  struct Case { const char* word; log::Level level; };
  const Case cases[] = {{"debug", log::kDebug}, {"DEBUG", log::kDebug}, {"Debug", log::kDebug},
                        {"warning", log::kWarning}, {"error", log::kError}, {"QuIeT", log::kQuiet},
                        {"info", log::kInfo}, {"disabled", log::kInfo}, {"loud", log::kInfo}};
  for (const auto& c : cases) EXPECT_EQ(runInit({"-app-log-level", c.word}).result->AppLogLevel, c.level) << c.word;
}

// Init accepts a secret of five bytes and neither pads nor hashes it; code that needs a fixed key
// length must see to that itself.
TEST(ConfigInit, SecretBytesKeptAsWritten) {
  EXPECT_EQ(runInit({"-csrf-secret", "short"}).result->CSRFSecret, "short");
}

using ConfigInitDeathTest = ::testing::Test;

// EXPECT_EXIT runs the statement in a child process, so the exit with code 2 does not end the test
// program, and matches the pattern against the child's standard error. The first pattern is
// anchored at both ends: nothing else may be printed there.
TEST(ConfigInitDeathTest, UnparsableEnvironmentValueStopsTheStart) {
  EXPECT_EXIT(runInit({}, {{"ZENTRIK_UI_SERVER_CSRF", "yes"}}), ::testing::ExitedWithCode(2),
              "^invalid value \"yes\" for environment variable ZENTRIK_UI_SERVER_CSRF: parse error\n$");
  // Twenty nines exceed the 64-bit range, and the message differs from that for text that is no
  // number.
  EXPECT_EXIT(runInit({}, {{"ZENTRIK_UI_SERVER_HTTP_PORT", "99999999999999999999"}}), ::testing::ExitedWithCode(2),
              "value out of range");
  EXPECT_EXIT(runInit({}, {{"ZENTRIK_UI_SERVER_HTTP_PORT", "http"}}), ::testing::ExitedWithCode(2),
              "invalid value \"http\" for environment variable ZENTRIK_UI_SERVER_HTTP_PORT: parse error");
}

}  // namespace
}  // namespace zk::config
