/*
 * Turns account names into numeric ids. getUser and getGroup differ only in the AccountSource they
 * hand to lookupId, which tries localId, then getent, and passes whichever text it got through
 * parseId. Ids stay text until that last step, so both origins get the same check.
 */
#include "pkg/priv/lookup.hpp"

#include "pkg/priv/account_file.hpp"
#include "pkg/priv/getent.hpp"

namespace zk::pkg::priv {
namespace {

Result<std::string> localId(const AccountSource& source, std::string_view name) {
  auto content = readAccountFile(source.file);
  if (content.error) return {{}, content.error};
  auto entry = findEntry(content.value, 0, name, source.min_fields);
  if (!entry) {
    std::string message = "unknown ";
    message += source.kind;
    message += ' ';
    message += name;
    return {{}, Error(std::move(message))};
  }
  return {(*entry)[kIdField], std::nullopt};
}

}  // namespace

const AccountSource& userAccounts() {
  static const AccountSource source{kPasswdFile, kPasswdFields, "passwd", "user"};
  return source;
}

const AccountSource& groupAccounts() {
  static const AccountSource source{kGroupFile, kGroupFields, "group", "group"};
  return source;
}

Result<std::uint32_t> parseId(std::string_view text) {
  auto invalid = [&](std::string_view reason) {
    std::string message = "invalid id \"";
    message += text;
    message += "\": ";
    message += reason;
    return Result<std::uint32_t>{0, Error(std::move(message))};
  };
  if (text.empty()) return invalid("not a number");
  std::uint64_t value = 0;
  // The characters are all checked before any arithmetic, so "99999999999x" is reported as not a
  // number rather than out of range.
  for (char c : text) {
    if (c < '0' || c > '9') return invalid("not a number");
  }
  for (char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps value at no more than 4294967295 before the next
    // multiplication, so the 64-bit sum cannot wrap however long the text is.
    if (value > UINT32_MAX) return invalid("out of range");
  }
  return {static_cast<std::uint32_t>(value), std::nullopt};
}

Result<std::uint32_t> lookupId(const AccountSource& source, std::string_view name) {
  auto id_text = localId(source, name);
  // Any local failure leads to getent, an unreadable file as well as an unknown name. A local
  // entry with a malformed id does not: parseId rejects it without a second lookup.
  if (id_text.error) {
    auto answer = getent(source.database, name);
    if (answer.error) return {0, Error(id_text.error->message() + "," + answer.error->message())};
    id_text = std::move(answer);
  }
  return parseId(id_text.value);
}

Result<std::uint32_t> getUser(std::string_view name) { return lookupId(userAccounts(), name); }

Result<std::uint32_t> getGroup(std::string_view name) { return lookupId(groupAccounts(), name); }

Result<UserGroupIds> GetUserGroup(std::string_view user, std::string_view group) {
  auto uid = getUser(user);
  if (uid.error) return {{0, 0}, uid.error};
  auto gid = getGroup(group);
  if (gid.error) return {{uid.value, 0}, gid.error};
  return {{uid.value, gid.value}, std::nullopt};
}

}  // namespace zk::pkg::priv
