#pragma once
// The configuration record every part of the server reads, and Init, which
// fills it from the command line and the environment once at start-up.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.hpp"
#include "common/error.hpp"
#include "config/flag_set.hpp"
#include "log/log.hpp"

namespace zk::config {

struct Config {
  std::string HTTPHost;
  std::int64_t HTTPPort = 0;
  Duration HTTPWriteTimeout{};
  Duration HTTPReadTimeout{};
  bool TLS = false;
  std::string TLSCert;
  std::string TLSKey;
  bool NoTLS = false;
  bool CSRF = false;
  std::string CSRFSecret;  // bytes
  std::int64_t CSRFCookieMaxAge = 0;
  std::vector<std::string> CSRFTrustedOrigins;
  bool HSTS = false;
  std::int64_t HSTSMaxAge = 0;
  bool CSP = false;
  std::string CSPRules;
  bool XFrameOptions = false;
  std::vector<std::string> CORSAllowedOrigins;
  std::vector<std::string> CORSAllowedMethods;
  std::vector<std::string> CORSAllowedHeaders;
  std::vector<std::string> CORSExposedHeaders;
  bool CORSAllowCredentials = false;
  std::string CookieDomain;
  std::string CookiePath;
  std::string CookieLoggedInName;
  std::string CookieAccessName;
  std::string CookieRefreshName;
  std::vector<std::string> BrowserSecExcl;
  log::Level AppLogLevel = log::kInfo;
  bool AppRequestLog = false;
  std::string AppStaticPath;
  std::string AppIndexFile;
  bool AppCompress = false;
  Duration AppCache{};
  Duration APITimeout{};
  std::vector<std::string> APIHosts;
  bool APITLSInsecure = false;
  std::string User;
  std::string Group;
  bool Version = false;

  // Cookies carry Secure unless the server runs in plaintext.
  bool secureTransport() const { return TLS || !NoTLS; }
  // Whether a decoded request path is on the browser-security exclusion list.
  bool isBrowserSecExcluded(std::string_view path) const;
};

// Looks an environment variable up; absent when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string&)>;
Environment processEnvironment();

// The process-wide command-line option set.
FlagSet& CommandLine();

// Splits at every comma, trimming nothing; the empty text gives no entries.
std::vector<std::string> splitList(std::string_view text);

// The environment merge for one option: a value still equal to its default in
// text form is replaced by a non-empty environment variable. Returns the
// message for a variable whose value does not parse.
std::optional<std::string> parseFlags(CommandLineFlag& option, const Environment& env);

// Registers the options, parses `args` (the arguments after the program
// name), merges the environment and builds the Config. A help request or a
// command-line error ends the process here (statuses 0 and 2).
Result<Config> Init(std::string_view program, const std::vector<std::string>& args, const Environment& env);
// The same on a given option set (a fresh one gives a fresh start).
Result<Config> Init(FlagSet& set, std::string_view program, const std::vector<std::string>& args,
                    const Environment& env);

}  // namespace zk::config
