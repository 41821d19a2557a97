#pragma once
// Passes the signals that ask a process to stop on to the child it waits
// for, so that stopping the privileged parent stops the copy that serves
// instead of leaving it running on its own.

#include <signal.h>
#include <sys/types.h>

#include <array>

namespace zk::pkg::priv {

// The signals a service manager or a terminal sends to end a process.
inline constexpr std::array<int, 4> kRelayedSignals = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// While it lives, the relayed signals reaching this process are sent on to
// the child named by `forwardTo`; one that arrives before a child is named is
// kept and sent on as soon as it is. One relay at a time per process.
class SignalRelay {
 public:
  SignalRelay();
  ~SignalRelay();
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;

  void forwardTo(pid_t child);

 private:
  std::array<struct sigaction, kRelayedSignals.size()> previous_{};
};

}  // namespace zk::pkg::priv
