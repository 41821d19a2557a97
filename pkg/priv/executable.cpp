/*
 * Recovers what is needed to start the running program again: its argument list from /proc and the
 * file its name refers to. A name with a slash is taken as it stands, without checking the file;
 * another name is looked up in a colon-separated directory list, from PATH or the system default
 * when PATH is unset.
 */
#include "pkg/priv/executable.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "pkg/priv/account_file.hpp"

namespace zk::pkg::priv {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // One execute bit is enough, whoever it applies to, so loading the file can still be refused
  // later.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string defaultSearchPath() {
  std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string path(n, '\0');
  ::confstr(_CS_PATH, path.data(), n);
  // confstr counts the terminating null: "/bin:/usr/bin" gives n = 14 and a string of 13.
  path.resize(n - 1);
  return path;
}

}  // namespace

Result<std::vector<std::string>> processArguments() {
  auto content = readAccountFile("/proc/self/cmdline");
  if (content.error) return {{}, content.error};
  std::vector<std::string> args;
  std::string_view rest = content.value;
  // Arguments end in a null byte, and empty ones keep their place: "prog\0\0-v\0" gives "prog", ""
  // and "-v".
  while (!rest.empty()) {
    auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (args.empty()) return {{}, Error("the process has no program name")};
  return {std::move(args), std::nullopt};
}

Result<std::string> lookPath(std::string_view name, std::string_view search_path) {
  if (name.empty()) return {{}, Error("start: empty program name")};
  if (name.find('/') != std::string_view::npos) return {std::string(name), std::nullopt};
  for (;;) {
    auto colon = search_path.find(':');
    std::string_view dir = search_path.substr(0, colon);
    // Empty and relative entries are skipped, so the current directory is not searched through
    // them.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (isExecutableFile(candidate)) return {std::move(candidate), std::nullopt};
    }
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  std::string message = "start ";
  message += name;
  message += ": executable file not found in PATH";
  return {{}, Error(std::move(message), std::make_error_code(std::errc::no_such_file_or_directory))};
}

Result<std::string> lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return lookPath(name, path != nullptr ? std::string(path) : defaultSearchPath());
}

}  // namespace zk::pkg::priv
