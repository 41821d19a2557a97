/*
 * Reads a whole account file into memory and searches its text without further I/O. Both lookups
 * go through one walker that cuts the text into lines and fields, drops lines that hold no account
 * and hands the rest to a callback. During the walk the fields are views into the caller's text;
 * what is returned is copied into strings, so results outlive that text.
 */
#include "pkg/priv/account_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zk::pkg::priv {
namespace {

// Empty parts are kept so that field positions stay fixed: "a::b" gives "a", "" and "b", and an
// empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Calls `visit` with the fields of every entry that can hold an account.
template <typename Visit>
void forEachEntry(std::string_view content, std::size_t min_fields, Visit&& visit) {
  for (std::string_view line : split(content, '\n')) {
    if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') continue;
    auto fields = split(line, ':');
    if (fields.size() < min_fields || fields[0].empty()) continue;
    // A true result ends the walk: findEntry stops at its first match, while memberGroupIds
    // returns false to see every group.
    if (visit(fields)) return;
  }
}

}  // namespace

Result<std::string> readAccountFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Error::fromErrno("open", path, errno)};
  Result<std::string> result;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = Error::fromErrno("read", path, errno);
      break;
    }
    if (n == 0) break;
    result.value.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

std::optional<AccountEntry> findEntry(std::string_view content, std::size_t index, std::string_view value,
                                      std::size_t min_fields) {
  std::optional<AccountEntry> found;
  forEachEntry(content, min_fields, [&](const std::vector<std::string_view>& fields) {
    if (index >= fields.size() || fields[index] != value) return false;
    found.emplace(fields.begin(), fields.end());
    return true;
  });
  return found;
}

std::vector<std::string> memberGroupIds(std::string_view group_content, std::string_view user) {
  std::vector<std::string> ids;
  forEachEntry(group_content, kGroupFields, [&](const std::vector<std::string_view>& fields) {
    for (std::string_view member : split(fields[kMembersField], ',')) {
      if (member == user) {
        ids.emplace_back(fields[kIdField]);
        // A user listed twice in one group adds its id once.
        break;
      }
    }
    return false;
  });
  return ids;
}

}  // namespace zk::pkg::priv
