/*
 * Holds the server's table of options and derives help text and environment variable names from
 * it. Options builds the table on its first call and hands out the same one afterwards. Entries
 * start with a name, a default and a description; make does not set Value, which the typed getters
 * dereference without a test, so it must be filled before they are called. GetDescription reflows
 * the description and uses GetEnvName to add the variable's name.
 */
#include "config/args.hpp"

#include <chrono>

namespace zk::config {
namespace {

using namespace std::chrono_literals;

// The adjacent pieces are joined into one string, so the separator at each seam has to be inside a
// piece: without the "; " that ends the first, connect-src would run into img-src.
const char* const kDefaultCSPRules =
    "default-src 'self'; font-src 'self' data:; script-src 'self' 'unsafe-eval'; connect-src 'self'; "
    "img-src 'self' data:; style-src 'self' 'unsafe-inline';base-uri 'self';form-action 'self'";

// These wrappers settle which type a default holds instead of leaving it to conversion from a
// literal. The choice matters to readers of the option: http-read-timeout is a Duration, while
// hsts-max-age and csrf-cookie-ttl are plain integers although they also express times.
OptionValue text(const char* t) { return std::string(t); }
OptionValue integer(std::int64_t v) { return v; }
OptionValue flag(bool v) { return v; }
OptionValue duration(Duration d) { return d; }

Arg make(std::string name, OptionValue default_value, std::string description) {
  Arg a;
  a.Name = std::move(name);
  a.Default = std::move(default_value);
  a.Description = std::move(description);
  return a;
}

// Renaming an entry also changes the environment variable name derived from it. Nothing here
// checks for duplicate names, so a new entry needs one that is not yet in the table.
std::vector<Arg> buildTable() {
  return {
      make("http-host", text("0.0.0.0"), "HTTP Server IP/host"),
      make("http-port", integer(8080), "HTTP Server port"),
      make("http-write-timeout", duration(60s), "HTTP write timeout"),
      make("http-read-timeout", duration(60s), "HTTP read timeout"),
      make("tls", flag(false), "Use TLS for server"),
      make("cert", text("server.crt"), "TLS public key for server"),
      make("key", text("server.key"), "TLS private key for server"),
      make("idp-https-redirect", flag(false),
       "Use HTTPS for IDP callback URL. DEPRECATED, will be removed in a upcoming major release."),
      make("no-tls", flag(false), "Indicate that traffic is served in plaintext (no TLS)"),
      make("hsts", flag(false),
       "Use Strict-Transport-Security for the server, only enables it for the current domain"),
      make("hsts-max-age", integer(86400),
       "When using Strict-Transport-Security for the server we need to set a maximum age, by default 24 hours "
       "in case of mis configuration you can try again after that."),
      make("csp", flag(true), "Use Content-Security-Policy header for the server"),
      make("csp-rules", text(kDefaultCSPRules),
       "When CSP is enabled it'll set the rules for the content security policy. By default this policy allows "
       "images, scripts, AJAX, form actions, and CSS from the same origin, and does not allow any other "
       "resources to load (eg object, frame, media, etc)."),
      make("x-frame-options", flag(true), "Use X-Frame-Options for the server"),
      make("csrf", flag(true), "Use CSRF for the server"),
      make("csrf-secret", text(""), "Set the CSRF secret, must be 32 char long"),
      make("csrf-cookie-ttl", integer(43200), "Set the max age of the CSRF cookie"),
      make("csrf-trusted-origins", text(""),
       "Define the trusted origins (Referrer header) for requests, separated by a comma. By default it only "
       "allows the request value to be the same as the origin header."),
      make("cors-allowed-origins", text(""),
       "Set the allowed origins for the application, hostnames as CORS origins (scheme, host, port), split by "
       "a ,"),
      make("cookie-domain", text(""), "Set the cookie domain for securing cookies"),
      make("cookie-path", text("/"), "Set the cookie path for securing cookies"),
      make("cookie-logged-in-name", text("zk-logged-in"), "The name of the cookie for the logged in state"),
      make("cookie-access-name", text("zk-at"), "The name of the cookie for the access token"),
      make("cookie-refresh-name", text("zk-rt"), "The name of the cookie for the refresh token"),
      make("browser-security-exclusions", text(""),
       "Comma-separated list of endpoint paths to exclude from browser security checks (CSRF, CORS, "
       "authentication headers). Use for non-browser clients, webhooks, or public endpoints."),
      make("app-log-level", text("info"),
       "Set the log level, accepted values are: debug, info, warning, error and disabled"),
      make("app-static-path", text("/usr/share/zentrik-controller-ui/www/"),
       "Path that points to the application where the index.html is located"),
      make("app-index-file", text("index.html"), "Where does the index.html file live in your App Static Path?"),
      make("app-compress", flag(true), "Compress files using GZIP or Brotli."),
      make("app-cache", duration(168h),
       "TTL to cache the assets in the browser, to disable set to 0. Default is set to 1 week"),
      make("app-request-log", flag(false), "Toggle request logging in the log."),
      make("api-hosts", text(""), "Set single or multiple API hostnames without trailing slash, split by a ,"),
      make("api-tls-allow-insecure", flag(false), "Allow for an insecure TLS certificate for the API"),
      make("api-timeout", duration(60s), "Specify a duration for the timeout of the API handlers"),
      make("user", text("zentrik-controller"), "User to run as"),
      make("group", text("zentrik-controller"), "Group to run as"),
      make("version", flag(false), "Show version and exit."),
  };
}

// Works on a plain char and ignores the locale. Bytes of multi-byte UTF-8 characters therefore
// count as parts of words, and GetDescription does not break a line inside such a character.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Callers share one table by reference, so a change made through it is seen by all later callers.
// The language guarantees that the first call builds it once even when threads race, but later
// writes need ordering by the callers.
std::vector<Arg>& Options() {
  static std::vector<Arg> table = buildTable();
  return table;
}

// "http-host" becomes "ZENTRIK_UI_SERVER_HTTP_HOST". Characters other than '-' and lower-case
// ASCII letters pass unchanged, so two names differing only in '-' against '_', or in letter case,
// would share a variable.
std::string GetEnvName(std::string_view name) {
  std::string env = "ZENTRIK_UI_SERVER_";
  for (char c : name) {
    if (c == '-') c = '_';
    else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    env += c;
  }
  return env;
}

// Wraps greedily, word by word: runs of white space, line breaks included, shrink to a single
// blank, and each output line starts with one. The views point into Description, which stays
// unchanged throughout.
std::string Arg::GetDescription() const {
  std::string result;
  std::size_t line = 0;
  std::string_view rest = Description;
  while (!rest.empty()) {
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !isSpace(rest[end])) ++end;
    // An empty word means only trailing white space was left; stopping here keeps a stray blank
    // off the end.
    if (end == 0) break;
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    // The count includes the blank before each word already placed. With line at 70, a
    // three-letter word still fits (73), while a four-letter one (74) starts a new line. A word
    // longer than the limit is not split.
    if (line + word.size() > 73) {
      result += '\n';
      line = 0;
    }
    result += ' ';
    result += word;
    line += word.size() + 1;
  }
  // A description that already contains "[ENV:" keeps its own note, so the variable is not named
  // twice. The added note gets its own line and is not subject to the wrapping.
  if (Description.find("[ENV:") == std::string::npos) {
    result += "\n [ENV: " + GetEnvName(Name) + "]";
  }
  return result;
}

// Each getter must match the type held: std::get throws std::bad_variant_access for any other, so
// GetInt on a duration option fails instead of converting.
Duration Arg::GetDuration() const { return std::get<Duration>(*Value); }
std::string Arg::GetString() const { return std::get<std::string>(*Value); }
std::int64_t Arg::GetInt() const { return std::get<std::int64_t>(*Value); }
bool Arg::GetBool() const { return std::get<bool>(*Value); }

}  // namespace zk::config
