// Program entry: opens the log, reads the configuration, checks what the
// server cannot run without, completes the configuration and hands over to
// the server assembly.

#include <malloc.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "build_info_revision.hpp"
#include "build_info_version.hpp"
#include "config/config.hpp"
#include "http/codec/path_clean.hpp"
#include "log/log.hpp"
#include "router/router.hpp"

namespace {

constexpr const char* version = ZK_BUILD_VERSION;
constexpr const char* revision = ZK_BUILD_REVISION;

bool fillRandom(std::string& out, std::size_t size) {
  out.assign(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::getrandom(out.data() + filled, size - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

void writeStdout(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zk;
  // Buffers of 1 MiB and more (API answers, bodies) get pages of their own
  // that go back to the system when freed. Left to itself, glibc raises this
  // threshold after each large free, up to 32 MiB, and then keeps the freed
  // space of such buffers for good: a few large API answers left the server
  // holding hundreds of MiB it no longer used.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  log::Init(STDOUT_FILENO, log::kDebug);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = config::Init(argc > 0 ? argv[0] : "", args, config::processEnvironment());
  if (!result) {
    log::Error(result.error());
    return 1;
  }
  config::Config& cfg = *result;

  if (cfg.Version) {
    writeStdout(std::string("Version:  ") + version + "\nRevision: " + revision + "\n");
    return 0;
  }

  if (cfg.APIHosts.empty()) {
    log::Error("API hosts property needs to be configured");
    return 1;
  }

  if (cfg.CSRFSecret.empty() && !fillRandom(cfg.CSRFSecret, 32)) {
    log::Error("Failure when generating CSRF secret");
    return 1;
  }

  struct stat index {};
  std::string index_path = http::joinPath(cfg.AppStaticPath, cfg.AppIndexFile);
  if (::stat(index_path.c_str(), &index) != 0 || S_ISDIR(index.st_mode)) {
    log::Error("The index file is invalid or does not exists");
    return 1;
  }

  cfg.CORSAllowedMethods = {"GET", "POST", "HEAD", "DELETE", "PUT", "PATCH", "OPTIONS"};
  cfg.CORSAllowedHeaders = {"Origin", "Accept", "Content-Type", "X-CSRF-Token", "X-Requested-With"};
  cfg.CORSExposedHeaders = {"Set-Cookie", "X-Frame-Options"};
  if (cfg.HSTS) cfg.CORSExposedHeaders.emplace_back("Strict-Transport-Security");
  if (cfg.CSP) cfg.CORSExposedHeaders.emplace_back("Content-Security-Policy");
  cfg.CORSAllowCredentials = true;

  log::SetLogLevel(cfg.AppLogLevel);

  // Serving ends only on a failure (an address in use, a certificate that
  // does not match its key): that ends the process with status 1, so that a
  // service manager sees it and can restart the server.
  Status served = router::Init(cfg);
  if (served) {
    log::Error(*served);
    return 1;
  }
  log::Error(nullptr);
  return 0;
}
