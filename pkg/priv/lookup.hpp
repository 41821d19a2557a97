#pragma once
// Account lookup: user and group names to the numeric ids the privilege drop
// runs under. The local account files are asked first, `getent` second, so
// that accounts of directory services are found as well. Nothing is cached.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/priv/error.hpp"

namespace zk::pkg::priv {

struct UserGroupIds {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// Both ids, or the first lookup error: the group is not looked up when the
// user lookup fails (ids 0 and 0); when the group lookup fails the user id is
// kept and the group id is 0.
Result<UserGroupIds> GetUserGroup(std::string_view user, std::string_view group);

Result<std::uint32_t> getUser(std::string_view name);
Result<std::uint32_t> getGroup(std::string_view name);

// Where one kind of account is looked up.
struct AccountSource {
  std::string file;          // local account file
  std::size_t min_fields;    // fields of a well-formed entry of that file
  std::string database;      // getent database
  std::string kind;          // "user" or "group", for error texts
};
const AccountSource& userAccounts();
const AccountSource& groupAccounts();

// The local file first; when that fails, getent. Two failures give both
// error texts joined with a comma: "<local error>,<getent error>".
Result<std::uint32_t> lookupId(const AccountSource& source, std::string_view name);

// An unsigned decimal number of 32 bits: digits only, at most 4294967295.
Result<std::uint32_t> parseId(std::string_view text);

}  // namespace zk::pkg::priv
