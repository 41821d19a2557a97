/*
 * Restarts the running program under another account and returns how that copy ended. dropPriv
 * first settles arguments, program path and groups, then opens the files, and only then starts the
 * child, so a failure in the first steps has no descriptors to clean up. Once files are open, a
 * return either closes them directly or leaves them to the detached closer thread. The two public
 * wrappers differ only in the paths they pass on.
 */
#include "pkg/priv/drop_priv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "pkg/log/log.hpp"
#include "pkg/priv/account_file.hpp"
#include "pkg/priv/child_process.hpp"
#include "pkg/priv/delayed_closer.hpp"
#include "pkg/priv/executable.hpp"
#include "pkg/priv/lookup.hpp"
#include "pkg/priv/marker.hpp"
#include "pkg/priv/signal_relay.hpp"

extern char** environ;

namespace zk::pkg::priv {
namespace {

std::vector<std::string> processEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

// The name must be followed by '=' or the end of the entry, so a longer name is no match: in
// "ZENTRIK_CONTROLLER_FD_READER=1" the next character is 'E'.
bool isMarkerEntry(std::string_view entry) {
  std::string_view name(kFdReadMarker);
  return entry.substr(0, name.size()) == name && (entry.size() == name.size() || entry[name.size()] == '=');
}

void closeAll(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

}  // namespace

std::vector<std::string> handOverList(std::string_view first, std::string_view pair_first,
                                      std::string_view pair_second) {
  std::vector<std::string> paths;
  if (!first.empty()) paths.emplace_back(first);
  // Half a pair is left out whole. A complete pair takes descriptors 3 and 4, or 4 and 5 when
  // `first` is set.
  if (!pair_first.empty() && !pair_second.empty()) {
    paths.emplace_back(pair_first);
    paths.emplace_back(pair_second);
  }
  return paths;
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& parent, bool files_handed_over) {
  if (!files_handed_over) return parent;
  std::vector<std::string> env;
  env.reserve(parent.size() + 1);
  for (const auto& entry : parent) {
    if (!isMarkerEntry(entry)) env.push_back(entry);
  }
  env.push_back(log::formatMessage("%s=%s", kFdReadMarker, kFdReadMarkerOn));
  return env;
}

Result<std::vector<std::uint32_t>> supplementaryGroups(std::uint32_t uid, const std::string& passwd_file,
                                                       const std::string& group_file) {
  const std::string uid_text = std::to_string(uid);
  auto passwd = readAccountFile(passwd_file);
  // An unreadable file and an unknown uid end in the same error below. The id is compared as text,
  // so uid 1000 does not match a field "01000".
  auto account = passwd.error ? std::nullopt : findEntry(passwd.value, kIdField, uid_text, kPasswdFields);
  if (!account) return {{}, Error(log::formatMessage("failed to lookup user of uid %v", uid))};

  auto groups = readAccountFile(group_file);
  if (groups.error) return {{}, Error(log::formatMessage("failed to lookup groups for user with uid %v", uid))};
  const std::string& primary = (*account)[kPrimaryGroupField];
  std::vector<std::string> texts{primary};
  for (auto& id : memberGroupIds(groups.value, (*account)[0])) {
    // The primary group is already in front, so it is not repeated: primary "100" with memberships
    // "27" and "100" gives 100, 27.
    if (id != primary) texts.push_back(std::move(id));
  }

  std::vector<std::uint32_t> ids;
  for (const auto& text : texts) {
    auto id = parseId(text);
    if (id.error) return {{}, Error(log::formatMessage("failed to convert group ID %s", text))};
    ids.push_back(id.value);
  }
  return {std::move(ids), std::nullopt};
}

Status dropPriv(std::uint32_t uid, std::uint32_t gid, std::string_view first, std::string_view pair_first,
                std::string_view pair_second) {
  if (uid == 0) return Error("cannot use root(0) as user");
  log::Debug("Dropping privileges to user, group: %d %d", uid, gid);

  // The same program under the name it was started with, the same arguments.
  auto args = processArguments();
  if (args.error) return args.error;
  // Must come before the arguments are moved into the child below. front() is valid because
  // processArguments reports an empty list as an error.
  auto program = lookPath(args.value.front());  // a failure is reported when the child would start

  auto groups = supplementaryGroups(uid, kPasswdFile, kGroupFile);
  if (groups.error) return groups.error;

  const std::vector<std::string> paths = handOverList(first, pair_first, pair_second);
  ChildSpec child;
  child.path = program.value;
  child.argv = std::move(args.value);
  child.envp = childEnvironment(processEnvironment(), !paths.empty());
  child.credentials = Credentials{uid, gid, std::move(groups.value)};
  // The copy never outlives this process, whatever ends it.
  child.parent_death_signal = SIGTERM;

  for (const auto& path : paths) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Built before logging and closing, since either may change errno.
      Error error = Error::fromErrno("open", path, errno);
      log::ErrorSync("Failed to open file: %s (%v)", path, error);
      // No closer thread exists yet, so the files opened in earlier rounds are closed here.
      closeAll(child.descriptors);
      return error;
    }
    child.descriptors.push_back(fd);
  }

  // The parent's copies are closed 5 seconds from now, whatever happens next;
  // the gate keeps that from overlapping the start of the child.
  auto gate = std::make_shared<std::mutex>();
  // A request to stop this process is passed on to the copy; the wait below
  // then reports how the copy ended.
  SignalRelay relay;
  Result<pid_t> started;
  {
    // Held until startChild returns. Should the start take longer than the delay, the closer waits
    // here instead of closing descriptors the child has yet to receive.
    std::lock_guard lock(*gate);
    if (!child.descriptors.empty()) {
      try {
        // The closer gets its own copy of the numbers, and startChild still reads them from the
        // child specification. From here on the closer owns the files, so later returns must not
        // close them again.
        closeAfter(child.descriptors, kHandOverCloseDelay, gate).detach();
      } catch (const std::system_error& e) {
        closeAll(child.descriptors);
        return Error(std::string("cannot start the closer of handed-over files: ") + e.what());
      }
    }
    // Tested only now that the closer is running, so this return leaves no file open for good.
    if (program.error) return program.error;
    started = startChild(child);
  }
  if (started.error) return started.error;
  relay.forwardTo(started.value);
  // Blocks the thread that started the copy, which keeps the parent-death signal from firing while
  // the copy is being waited for.
  return waitChild(started.value);
}

Status DropPriv(std::uint32_t uid, std::uint32_t gid) { return dropPriv(uid, gid, "", "", ""); }

Status DropPrivWithTLS(std::uint32_t uid, std::uint32_t gid, std::string_view certificate_path,
                       std::string_view key_path) {
  return dropPriv(uid, gid, "", certificate_path, key_path);
}

}  // namespace zk::pkg::priv
