#pragma once
// Closes the parent's copies of handed-over files a while after the child
// was started, while the parent itself goes on waiting for the child.

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zk::pkg::priv {

// How long the parent keeps its copies of the handed-over files open.
inline constexpr std::chrono::seconds kHandOverCloseDelay{5};

// Starts a thread that waits `delay`, then takes `gate` (so it never closes
// the files while a child is being started with them) and closes `fds`.
// The thread owns the descriptors from now on.
std::thread closeAfter(std::vector<int> fds, std::chrono::milliseconds delay, std::shared_ptr<std::mutex> gate);

}  // namespace zk::pkg::priv
