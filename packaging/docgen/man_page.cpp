#include "man_page.hpp"

#include <sstream>

namespace zk::docgen {
namespace {

std::string kindWord(const config::OptionValue& v) {
  switch (config::kindOf(v)) {
    case config::Kind::Int: return "int";
    case config::Kind::Bool: return "";
    case config::Kind::Duration: return "duration";
    case config::Kind::String: return "string";
  }
  return "";
}

std::string shownDefault(const config::OptionValue& v) {
  std::string text = config::textForm(v);
  if (config::kindOf(v) == config::Kind::String) {
    if (text.empty()) return "empty";
    return "\\(lq\\fB" + roffEscape(text, true) + "\\fR\\(rq";
  }
  return "\\fB" + roffEscape(text, true) + "\\fR";
}

// Fixed sections: the parts of the page that do not come from the table.
const char* const kDescription = R"(.SH DESCRIPTION
.B zentrik\-controller\-ui\-server
is the web front\-end server of the controller's management interface.
It serves the management single\-page application's files from
.B \-app\-static\-path
(answering every path that is not a file with the index file) and relays
every request under
.I /api/
to the first API server of
.BR \-api\-hosts ,
turning the API's token answers into session cookies and the cookies back
into Authorization headers.
It guards both with CSRF protection, CORS on the API route,
Content\-Security\-Policy, X\-Frame\-Options and, optionally,
Strict\-Transport\-Security.
.PP
It is configured entirely by command\-line options and environment variables,
writes its log to standard output and keeps no state on disk.
.SH OPTIONS
An option is written with one or two dashes, its value joined with
.B =
or given as the next argument.
A boolean option given alone is set to true; another boolean value must be
joined with
.BR = ,
as in
.BR \-csp=false .
Durations are written like
.BR 300ms ,
.B 90s
or
.BR 1h30m .
Lists are split at every comma, nothing trimmed.
Parsing stops at the first argument that is not an option.
.PP
Every option can also be set by its environment variable.
Per option, a command\-line value that differs from the default wins, then a
non\-empty environment variable, then the default.
)";

const char* const kRest = R"(.TP
.BR \-h ", " \-help
Print the usage listing on standard error and exit with status 0.
.SH TRANSPORT MODES
.TP
Behind a TLS\-terminating proxy (the default: neither \fB\-tls\fR nor \fB\-no\-tls\fR)
The server speaks plain HTTP to a proxy that terminates TLS for the
browsers. Cookies are marked Secure and the CSRF check expects the browser's
Origin to be
.B https://
followed by the Host header the server receives: the proxy must pass the
browser's Host on unchanged, port included.
.B \-hsts
sends nothing in this mode; the proxy sends Strict\-Transport\-Security.
.TP
Plaintext (\fB\-no\-tls\fR)
Plain HTTP to the browsers, for trusted networks and tests only: cookies are
not Secure, the CSRF check expects
.B http://
origins and skips the Referer check.
.TP
Own TLS (\fB\-tls\fR, with \fB\-cert\fR and \fB\-key\fR)
HTTPS with HTTP/2 offered through ALPN, HTTP/1.1 as well.
Started as root, the server resolves
.B \-user
and
.BR \-group ,
starts a copy of itself under that account with the certificate open on
descriptor 3 and the key on descriptor 4, and waits for it; the key may stay
readable by root only.
Started as another user, it reads both files by path.
.PP
Giving both \fB\-tls\fR and \fB\-no\-tls\fR is refused at start\-up.
.SH EXIT STATUS
.TP
.B 0
The version was printed, a help request was answered, or serving ended
without an error.
.TP
.B 1
A start\-up check failed (configuration, API hosts, CSRF secret, index file,
TLS certificate or key, account, privilege drop), or serving ended with an
error (for instance the address is in use).
A service manager restarts the server on this status.
.TP
.B 2
A command\-line error, or an environment value that does not parse.
.SH FILES
.TP
.I /etc/default/zentrik\-controller\-ui\-server
Every option's environment variable, commented out with its default; read by
the systemd units.
.TP
.I /lib/systemd/system/zentrik\-controller\-ui\-server.service
Runs the server as the account \fBzentrik\-controller\fR, allowed to listen
on ports under 1024: behind a proxy, in plaintext, or with own TLS when that
account can read the key.
.TP
.I /lib/systemd/system/zentrik\-controller\-ui\-server\-tls.service
Starts the server as root with own TLS, so that only root reads the key and
the serving copy runs as \fB\-user\fR and \fB\-group\fR.
.TP
.I /usr/share/zentrik\-controller\-ui/www/
The web application's files (the default of \fB\-app\-static\-path\fR).
.TP
.I /usr/share/doc/zentrik\-controller\-ui\-server/operations.md
The operations guide: proxy configurations, several instances, time limits,
upgrading.
.SH SEE ALSO
.BR systemctl (1),
.BR systemd.exec (5),
.BR nginx (8),
.BR haproxy (1)
)";

}  // namespace

std::string roffEscape(std::string_view text, bool literal) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && literal) {
      out += "\\-";
    } else {
      out += c;
    }
    if (c == '\n') out += "\\&";
  }
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

std::string manPage(const std::vector<config::Arg>& options, std::string_view version) {
  std::ostringstream out;
  out << ".\\\" Generated from the server's option table; do not edit.\n"
      << ".TH ZENTRIK\\-CONTROLLER\\-UI\\-SERVER 8 \"\" \"zentrik\\-controller\\-ui\\-server "
      << roffEscape(version, true) << "\" \"System Administration\"\n"
      // No hyphenation and no stretched lines: option names and values are
      // copied from the page.
      << ".nh\n.ad l\n"
      << ".SH NAME\n"
      << "zentrik\\-controller\\-ui\\-server \\- web front\\-end server of the controller's management interface\n"
      << ".SH SYNOPSIS\n"
      << ".B zentrik\\-controller\\-ui\\-server\n"
      << "[\\fIoption\\fR]...\n"
      << kDescription;
  for (const auto& option : options) {
    out << ".TP\n.B \\-" << roffEscape(option.Name, true);
    std::string kind = kindWord(option.Default);
    if (!kind.empty()) out << " \" \\fI" << kind << "\\fR\"";
    out << "\n" << roffEscape(option.Description, false) << "\n"
        << ".br\n"
        << "Environment: \\fB" << roffEscape(config::GetEnvName(option.Name), true) << "\\fR; default: "
        << shownDefault(option.Default) << ".\n";
  }
  out << kRest;
  return out.str();
}

}  // namespace zk::docgen
