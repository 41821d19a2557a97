#pragma once
// The privilege-separation library: account lookup, privilege drop by
// re-execution with files handed over, and the reader that takes those files
// from their descriptors in the unprivileged copy.
//
//   auto ids = priv::GetUserGroup(user, group);                       // as root
//   if (auto err = priv::DropPrivWithTLS(ids.value.uid, ids.value.gid, cert, key)) ...
//   auto pem = priv::ReadFile(cert, 3);                                // in the copy

#include "pkg/priv/drop_priv.hpp"
#include "pkg/priv/error.hpp"
#include "pkg/priv/lookup.hpp"
#include "pkg/priv/marker.hpp"
#include "pkg/priv/read_file.hpp"
