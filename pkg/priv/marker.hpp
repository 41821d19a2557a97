#pragma once
// The environment variable through which a privileged parent tells the copy
// of the program it started that files wait on descriptors 3, 4, ...

namespace zk::pkg::priv {

inline constexpr const char* kFdReadMarker = "ZENTRIK_CONTROLLER_FD_READ";
// Descriptor mode is on for exactly this value; any other means path mode.
inline constexpr const char* kFdReadMarkerOn = "true";
// The first descriptor of the hand-over.
inline constexpr int kFirstHandedDescriptor = 3;

}  // namespace zk::pkg::priv
