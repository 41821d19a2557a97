#pragma once
// The host's local account files, /etc/passwd and /etc/group: colon-separated
// entries, one a line. Parsing is pure; only readAccountFile touches the disk.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/priv/error.hpp"

namespace zk::pkg::priv {

inline constexpr const char* kPasswdFile = "/etc/passwd";
inline constexpr const char* kGroupFile = "/etc/group";
// name:password:uid:gid:gecos:home:shell
inline constexpr std::size_t kPasswdFields = 7;
// name:password:gid:member,member,...
inline constexpr std::size_t kGroupFields = 4;
// Both files keep the numeric id in the third field.
inline constexpr std::size_t kIdField = 2;
inline constexpr std::size_t kPrimaryGroupField = 3;
inline constexpr std::size_t kMembersField = 3;

using AccountEntry = std::vector<std::string>;

Result<std::string> readAccountFile(const std::string& path);

// The fields of the first entry whose field `index` equals `value` exactly.
// Entries with fewer than `min_fields` fields or an empty name, comments, and
// the "+"/"-" lines of NIS compatibility are passed over.
std::optional<AccountEntry> findEntry(std::string_view content, std::size_t index, std::string_view value,
                                      std::size_t min_fields);

// The group id texts of the groups that list `user` as a member, in file order.
std::vector<std::string> memberGroupIds(std::string_view group_content, std::string_view user);

}  // namespace zk::pkg::priv
