#pragma once
// Dropping root privileges by re-execution: a process started as root starts
// a second copy of its own program, with the same arguments, under an
// unprivileged account, hands it files it opened, and waits until that copy
// ends. The copy does the work.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/priv/error.hpp"

namespace zk::pkg::priv {

// The drop without files. Returns once the copy has ended: no error when it
// ended with exit status 0.
Status DropPriv(std::uint32_t uid, std::uint32_t gid);

// The drop handing over a certificate and its key: with both paths set they
// become descriptors 3 and 4 of the copy, whose environment then holds
// ZENTRIK_CONTROLLER_FD_READ=true; with either empty nothing is handed over.
Status DropPrivWithTLS(std::uint32_t uid, std::uint32_t gid, std::string_view certificate_path,
                       std::string_view key_path);

// The common routine. The hand-over list is `first` when not empty, then the
// pair (`pair_first`, `pair_second`) when both are set. uid 0 is refused.
Status dropPriv(std::uint32_t uid, std::uint32_t gid, std::string_view first, std::string_view pair_first,
                std::string_view pair_second);

// The paths handed over, in descriptor order from 3.
std::vector<std::string> handOverList(std::string_view first, std::string_view pair_first,
                                      std::string_view pair_second);

// The child's environment: `parent` unchanged when nothing is handed over,
// otherwise without any marker entry of its own and with
// "ZENTRIK_CONTROLLER_FD_READ=true" appended, so the child sees it once.
std::vector<std::string> childEnvironment(const std::vector<std::string>& parent, bool files_handed_over);

// The supplementary groups of the account with id `uid` in the local account
// files: its primary group, then every group listing it as a member.
Result<std::vector<std::uint32_t>> supplementaryGroups(std::uint32_t uid, const std::string& passwd_file,
                                                       const std::string& group_file);

}  // namespace zk::pkg::priv
