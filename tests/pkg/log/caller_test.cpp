/*
 * Follows a source location to the text a log line ends with. File paths are cut to their last
 * element, compiler-style function names are turned into a slashed path with a dot before the
 * function, and callerSuffix shows both with the line number.
 */
#include "pkg/log/caller.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zk::pkg::priv {
// Stands in for a routine of the library that logs.
std::source_location libraryRoutine() { return std::source_location::current(); }
}  // namespace zk::pkg::priv

namespace zk::pkg::log {
namespace {

TEST(BaseName, Paths) {
  struct Case { const char* path; const char* base; };
  // Trailing slashes are dropped before the last element is taken, so "pkg/priv//" gives "priv". A
  // path of slashes alone stays "/", and an empty one becomes ".".
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"drop_priv.cpp", "drop_priv.cpp"},
      {"/work/main/pkg/priv/drop_priv.cpp", "drop_priv.cpp"},
      {"pkg/priv/", "priv"},
      {"pkg/priv//", "priv"},
      {"zk/pkg/priv.dropPriv", "priv.dropPriv"},
  };
  for (const auto& c : cases) EXPECT_EQ(baseName(c.path), c.base) << c.path;
}

TEST(PackageFunction, CompilerNames) {
  struct Case { const char* compiler; const char* expected; };
  // Return types and parameters hold "::" and spaces of their own, so the function name cannot be
  // found by the first of either. An anonymous namespace is skipped, and a lambda goes by the
  // function around it.
  const Case cases[] = {
      {"zk::pkg::priv::Status zk::pkg::priv::dropPriv(uint32_t, uint32_t, std::string_view, std::string_view, "
       "std::string_view)",
       "zk/pkg/priv.dropPriv"},
      {"std::optional<zk::pkg::priv::Error> zk::pkg::priv::dropPriv(unsigned int)", "zk/pkg/priv.dropPriv"},
      {"zk::pkg::priv::Result<std::__cxx11::basic_string<char> > zk::pkg::priv::ReadFile(std::string_view, int)",
       "zk/pkg/priv.ReadFile"},
      {"void zk::pkg::priv::{anonymous}::helper()", "zk/pkg/priv.helper"},
      {"zk::pkg::priv::dropPriv(uint32_t)::<lambda()>", "zk/pkg/priv.dropPriv"},
      {"int main(int, char**)", "main"},
  };
  for (const auto& c : cases) EXPECT_EQ(packageFunction(c.compiler), c.expected) << c.compiler;
}

TEST(CallerSuffix, NamesFileModuleFunctionAndLine) {
  // The location is that of libraryRoutine itself, not of this test, and its line is read back so
  // that edits above it do not break the check.
  auto where = priv::libraryRoutine();
  EXPECT_EQ(callerSuffix(where), " [caller_test.cpp => priv.libraryRoutine:" + std::to_string(where.line()) + "]");
}

}  // namespace
}  // namespace zk::pkg::log
