#include "pkg/priv/signal_relay.hpp"

#include <atomic>

namespace zk::pkg::priv {
namespace {

std::atomic<pid_t> g_child{0};
std::atomic<int> g_pending{0};

// Async-signal-safe: atomics and kill(2) only. The signal is recorded first,
// so that forwardTo, which names the child and then takes the record, never
// misses one that arrives in between (at worst it is sent twice).
void relay(int sig) {
  g_pending.store(sig);
  if (pid_t child = g_child.load(); child > 0) ::kill(child, sig);
}

}  // namespace

SignalRelay::SignalRelay() {
  g_child.store(0);
  g_pending.store(0);
  struct sigaction action {};
  action.sa_handler = relay;
  // Without SA_RESTART the wait for the copy returns with EINTR and goes
  // round again (every blocking call here retries on EINTR), so the relay
  // also runs under runtimes that hold a handler back until the interrupted
  // call returns, as ThreadSanitizer's does.
  action.sa_flags = 0;
  ::sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kRelayedSignals.size(); ++i) {
    ::sigaction(kRelayedSignals[i], &action, &previous_[i]);
  }
}

SignalRelay::~SignalRelay() {
  for (std::size_t i = 0; i < kRelayedSignals.size(); ++i) {
    ::sigaction(kRelayedSignals[i], &previous_[i], nullptr);
  }
  g_child.store(0);
}

void SignalRelay::forwardTo(pid_t child) {
  g_child.store(child);
  if (int sig = g_pending.exchange(0); sig != 0) ::kill(child, sig);
}

}  // namespace zk::pkg::priv
