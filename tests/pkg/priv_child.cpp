// Test helper for the privilege-separation library.
//
//   priv_child report [ACTION]
//   priv_child spawn-swapped FILE_A FILE_B
//   priv_child drop UID GID [ACTION]
//   priv_child drop-tls UID GID CERT KEY [ACTION]
//
// "drop" and "drop-tls" started as root call DropPriv / DropPrivWithTLS,
// which start this program again with the same arguments as UID; that copy
// (not root) reports and then does ACTION. "spawn-swapped" starts "report"
// with FILE_B on descriptor 3 and FILE_A on 4 although it opened them the
// other way round. ACTION is "exit:N" (default exit:0) or "signal:TERM".
//
// The report, one "name=value" line each: uid, gid, groups, fds (open
// descriptors), marker_count and marker (ZENTRIK_CONTROLLER_FD_READ entries
// and value), args, and cert/key (or cert_error/key_error) as ReadFile gives
// them for descriptors 3 and 4.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/priv/child_process.hpp"
#include "pkg/priv/executable.hpp"
#include "pkg/priv/priv.hpp"

extern char** environ;

namespace priv = zk::pkg::priv;

namespace {

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> openDescriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return {"error"};
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::vector<std::string> texts;
  for (int fd : fds) texts.push_back(std::to_string(fd));
  return texts;
}

void reportFile(const char* name, const std::string& path, int fd) {
  auto content = priv::ReadFile(path, fd);
  if (content.error) {
    std::printf("%s_error=%s\n", name, content.error->message().c_str());
  } else {
    std::printf("%s=%s\n", name, content.value.c_str());
  }
}

int report(int argc, char** argv, const std::string& cert, const std::string& key, const char* action) {
  std::vector<std::string> fds = openDescriptors();  // before anything else opens one
  std::printf("uid=%u euid=%u\n", ::getuid(), ::geteuid());
  std::printf("gid=%u egid=%u\n", ::getgid(), ::getegid());
  gid_t groups[256];
  int count = ::getgroups(256, groups);
  std::vector<std::string> group_texts;
  for (int i = 0; i < count; ++i) group_texts.push_back(std::to_string(groups[i]));
  std::printf("groups=%s\n", join(group_texts, ",").c_str());
  std::printf("fds=%s\n", join(fds, ",").c_str());
  int markers = 0;
  std::string name = std::string(priv::kFdReadMarker) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, name.c_str(), name.size()) == 0) ++markers;
  }
  const char* marker = std::getenv(priv::kFdReadMarker);
  std::printf("marker_count=%d\n", markers);
  std::printf("marker=%s\n", marker != nullptr ? marker : "(unset)");
  std::vector<std::string> args(argv, argv + argc);
  std::printf("args=%s\n", join(args, " ").c_str());
  reportFile("cert", cert, 3);
  reportFile("key", key, 4);
  std::fflush(stdout);

  std::string what = action != nullptr ? action : "exit:0";
  if (what == "signal:TERM") ::raise(SIGTERM);
  if (what.rfind("exit:", 0) == 0) return std::atoi(what.c_str() + 5);
  return 99;
}

int spawnSwapped(char** argv) {
  int a = ::open(argv[2], O_RDONLY);
  int b = ::open(argv[3], O_RDONLY);
  int stray = ::open("/dev/null", O_RDONLY);  // must not reach the child
  if (a < 0 || b < 0 || stray < 0) {
    std::printf("spawn: error: cannot open the files\n");
    return 3;
  }
  auto self = priv::lookPath(argv[0]);
  priv::ChildSpec child;
  child.path = self.value;
  child.argv = {argv[0], "report"};
  for (char** e = environ; *e != nullptr; ++e) child.envp.emplace_back(*e);
  child.envp.push_back(std::string(priv::kFdReadMarker) + "=true");
  child.descriptors = {b, a};
  std::fflush(stdout);
  auto started = priv::startChild(child);
  priv::Status outcome = started.error ? started.error : priv::waitChild(started.value);
  if (outcome) {
    std::printf("spawn: error: %s\n", outcome->message().c_str());
    return 3;
  }
  std::printf("spawn: ok\n");
  return 0;
}

std::uint32_t id(const char* text) { return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)); }

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "report") return report(argc, argv, "fd3", "fd4", argc > 2 ? argv[2] : nullptr);
  if (mode == "spawn-swapped" && argc == 4) return spawnSwapped(argv);

  bool tls = mode == "drop-tls";
  if ((mode == "drop" && argc >= 4) || (tls && argc >= 6)) {
    const char* action = argc > (tls ? 6 : 4) ? argv[tls ? 6 : 4] : nullptr;
    std::string cert = tls ? argv[4] : "";
    std::string key = tls ? argv[5] : "";
    if (::getuid() != 0) return report(argc, argv, cert, key, action);

    int stray = ::open("/dev/null", O_RDONLY);  // must not reach the child
    (void)stray;
    std::fflush(stdout);
    priv::Status dropped = tls ? priv::DropPrivWithTLS(id(argv[2]), id(argv[3]), cert, key)
                               : priv::DropPriv(id(argv[2]), id(argv[3]));
    if (dropped) {
      std::printf("drop: error: %s\n", dropped->message().c_str());
      return 3;
    }
    std::printf("drop: ok\n");
    return 0;
  }
  std::fprintf(stderr, "usage: priv_child report|spawn-swapped|drop|drop-tls ...\n");
  return 2;
}
