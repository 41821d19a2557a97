/*
 * Builds the server's Config at start-up. The options of the table are registered in a FlagSet,
 * the command line is parsed into the flags, the environment fills those still at their defaults,
 * and the results are copied back into the table and from there into typed fields. That order
 * gives the command line precedence over the environment. The option table and the CommandLine set
 * are process-wide, so repeated starts share them. Bad flags or variables end the process, while
 * missing parameters and clashing options come back as an Error.
 */
#include "config/config.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/quote.hpp"
#include "config/args.hpp"


namespace zk::config {
namespace {

[[noreturn]] void exitWith(int status, const std::string& text) {
  // Standard error is unbuffered; write everything before ending.
  std::string_view rest = text;
  while (!rest.empty()) {
    // A write may take only part of the text: if 60 of 100 bytes go out, the next round sends the
    // last 40. A failure or a zero count ends the loop, and the process still exits with the given
    // status.
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::exit(status);
}

}  // namespace

// Entries match by exact, case-sensitive comparison: an entry "/a" covers neither "/a/" nor
// "/a/b".
bool Config::isBrowserSecExcluded(std::string_view path) const {
  for (const auto& entry : BrowserSecExcl) {
    if (entry == path) return true;
  }
  return false;
}

Environment processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // Unset and empty stay distinct here, though parseFlags treats both as no value.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// Created on first use, then shared. A second Init on this set finds its flags already defined and
// still holding their earlier values.
FlagSet& CommandLine() {
  static FlagSet set;
  return set;
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  // Without this test the loop would turn an empty text into one empty entry, and an option left
  // blank would no longer mean an empty list.
  if (text.empty()) return out;
  for (;;) {
    auto comma = text.find(',');
    // With no comma left, substr takes the whole rest. So "a,,b" gives "a", "" and "b", and "a,"
    // gives "a" and "".
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<std::string> parseFlags(CommandLineFlag& option, const Environment& env) {
  // A flag given on the command line with exactly its default also counts as untouched, so the
  // variable may still replace it.
  if (textForm(option.value) != textForm(option.default_value)) return std::nullopt;
  std::string name = GetEnvName(option.name);
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  // A value that does not parse stops the start: ignoring it would silently
  // leave the option at a value nobody asked for (CSRF off for "yes").
  if (auto failure = setFlag(option, *value)) {
    return "invalid value " + quote(*value) + " for environment variable " + name + ": " +
           std::string(reasonText(*failure));
  }
  return std::nullopt;
}

Result<Config> Init(std::string_view program, const std::vector<std::string>& args, const Environment& env) {
  return Init(CommandLine(), program, args, env);
}

Result<Config> Init(FlagSet& set, std::string_view program, const std::vector<std::string>& args,
                    const Environment& env) {
  auto& options = Options();

  for (auto& option : options) {
    // A flag the set already holds is reused with its current value; defining it again would reset
    // it to the default.
    if (auto* defined = set.lookup(option.Name)) {
      option.Flag = defined;
      continue;
    }
    option.Flag = &set.define(option.Name, option.Default, option.GetDescription());
  }

  auto outcome = set.parse(args);
  if (outcome.kind == FlagSet::Outcome::Kind::Help) exitWith(0, set.usage(program));
  if (outcome.kind == FlagSet::Outcome::Kind::Error) exitWith(2, outcome.message + "\n" + set.usage(program));

  std::optional<std::string> env_error;
  set.visitAll([&](CommandLineFlag& flag) {
    // visitAll cannot be stopped early, so the flags after a failure are passed over. The variable
    // reported is the first bad one in name order, not table order.
    if (!env_error) env_error = parseFlags(flag, env);
  });
  if (env_error) exitWith(2, *env_error + "\n");

  for (auto& option : options) {
    if (option.Flag != nullptr) option.Value = option.Flag->value;
    bool missing = !option.Value;
    if (!missing && kindOf(*option.Value) == Kind::String) {
      // An empty string is missing only if the default is not empty. Clearing such an option on
      // the command line ends here, since the cleared value differs from the default and
      // parseFlags then leaves the environment unread.
      missing = option.GetString().empty() && !std::get<std::string>(option.Default).empty();
    }
    if (missing) {
      std::string shown = option.Value ? textForm(*option.Value) : "<nil>";
      return Error("Missing parameter: " + option.Name + " (" + shown + ")");
    }
  }

  auto arg = [&](std::string_view name) -> const Arg& {
    for (const auto& option : options) {
      if (option.Name == name) return option;
    }
    std::abort();  // the names below are all in the table
  };

  Config c;
  c.HTTPHost = arg("http-host").GetString();
  c.HTTPPort = arg("http-port").GetInt();
  c.HTTPWriteTimeout = std::get<Duration>(*arg("http-write-timeout").Value);
  c.HTTPReadTimeout = std::get<Duration>(*arg("http-read-timeout").Value);
  c.TLS = arg("tls").GetBool();
  c.TLSCert = arg("cert").GetString();
  c.TLSKey = arg("key").GetString();
  if (arg("idp-https-redirect").GetBool()) {
    log::Info("Setting idp-https-redirect is no longer required, parameter will be removed in upcoming major release.");
  }
  c.NoTLS = arg("no-tls").GetBool();
  if (c.TLS && c.NoTLS) {
    log::Warning("Specifying -tls and -no-tls is mutually exclusive.");
    return Error("invalid parameter combination");
  }
  c.HSTS = arg("hsts").GetBool();
  c.HSTSMaxAge = arg("hsts-max-age").GetInt();
  c.XFrameOptions = arg("x-frame-options").GetBool();
  c.CSP = arg("csp").GetBool();
  c.CSPRules = arg("csp-rules").GetString();
  c.CSRF = arg("csrf").GetBool();
  c.CSRFCookieMaxAge = arg("csrf-cookie-ttl").GetInt();
  c.CSRFSecret = arg("csrf-secret").GetString();
  c.CORSAllowedOrigins = splitList(arg("cors-allowed-origins").GetString());
  c.CSRFTrustedOrigins = splitList(arg("csrf-trusted-origins").GetString());
  c.CookieDomain = arg("cookie-domain").GetString();
  c.CookiePath = arg("cookie-path").GetString();
  c.CookieLoggedInName = arg("cookie-logged-in-name").GetString();
  c.CookieAccessName = arg("cookie-access-name").GetString();
  c.CookieRefreshName = arg("cookie-refresh-name").GetString();
  c.BrowserSecExcl = splitList(arg("browser-security-exclusions").GetString());
  c.AppLogLevel = log::GetLogLevelID(arg("app-log-level").GetString());
  c.AppStaticPath = arg("app-static-path").GetString();
  c.AppIndexFile = arg("app-index-file").GetString();
  c.AppCompress = arg("app-compress").GetBool();
  c.AppRequestLog = arg("app-request-log").GetBool();
  c.AppCache = arg("app-cache").GetDuration();
  c.User = arg("user").GetString();
  c.Group = arg("group").GetString();
  c.Version = arg("version").GetBool();
  c.APIHosts = splitList(arg("api-hosts").GetString());
  c.APITLSInsecure = arg("api-tls-allow-insecure").GetBool();
  c.APITimeout = arg("api-timeout").GetDuration();

  // With neither option set, secureTransport() is still true, so cookies are marked Secure and
  // need HTTPS in front of this server.
  if (!c.NoTLS && !c.TLS && c.CSRF && !c.Version) {
    log::Info("Assuming operation behind a TLS-terminating proxy. If no such proxy is used, start with the -no-tls option.");
  }
  return c;
}

}  // namespace zk::config
