#pragma once
// A bound on frames that make the server work without moving a request
// forward (resets of streams just opened, SETTINGS, PING, PRIORITY,
// WINDOW_UPDATE): a bucket of `burst` tokens, refilled at `per_second`, one
// token per frame. Work the server does for the peer may earn tokens back
// (credit()), so that a client that reads a long answer can open its window
// as often as it needs. Runs on the connection's thread.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace zk::http {

class Http2FrameRate {
 public:
  using Clock = std::chrono::steady_clock;

  Http2FrameRate(std::uint32_t burst, std::uint32_t per_second)
      : burst_(burst), per_second_(per_second), tokens_(burst), refilled_(Clock::now()) {}

  // Takes a token for one more frame; false when none is left. The clock is
  // read only when the bucket is empty, not for every frame.
  bool take() {
    if (tokens_ == 0) refill(Clock::now());
    if (tokens_ == 0) return false;
    --tokens_;
    return true;
  }

  void credit(std::uint32_t tokens) { tokens_ = std::min<std::uint64_t>(burst_, std::uint64_t{tokens_} + tokens); }

 private:
  void refill(Clock::time_point now) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - refilled_).count();
    std::uint64_t earned = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)) * per_second_ / 1000;
    if (earned == 0) return;
    tokens_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(burst_, tokens_ + earned));
    refilled_ = now;
  }

  std::uint32_t burst_;
  std::uint32_t per_second_;
  std::uint32_t tokens_;
  Clock::time_point refilled_;
};

}  // namespace zk::http
