/*
 * Closes descriptors from a thread that sleeps before taking the gate, leaving it free for others
 * during the delay.
 */
#include "pkg/priv/delayed_closer.hpp"

#include <unistd.h>

namespace zk::pkg::priv {

std::thread closeAfter(std::vector<int> fds, std::chrono::milliseconds delay, std::shared_ptr<std::mutex> gate) {
  return std::thread([fds = std::move(fds), delay, gate = std::move(gate)] {
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(*gate);
    for (int fd : fds) ::close(fd);
  });
}

}  // namespace zk::pkg::priv
