#pragma once
// What one HTTP/2 connection holds in memory on its peer's behalf, counted
// against fixed bounds: the decoded header lists of its streams, request
// bodies buffered by the server (a layer reading one whole, the stream's own
// input) and response data queued to go out. Streams multiply what a single
// request may hold, so a bound per stream alone lets one connection hold a
// hundred times as much. Each stream keeps its Share; what the share counts
// comes back when the stream is gone. All of it runs on the connection's
// thread; each share counts the same bytes in the process-wide budget
// (ServerMemory) too, and what does not fit there does not fit at all.

#include <array>
#include <cstddef>
#include <memory>

#include "http/server/server_memory.hpp"

namespace zk::http {

class Http2Budget {
 public:
  enum class Use { header_lists, bodies, responses };

  Http2Budget(std::size_t header_lists_limit, std::size_t total_limit)
      : header_lists_limit_(header_lists_limit), total_limit_(total_limit) {}

  // Whether `bytes` more of `use` stay within the bounds.
  bool fits(Use use, std::size_t bytes) const {
    if (total_ + bytes > total_limit_) return false;
    return use != Use::header_lists || held(Use::header_lists) + bytes <= header_lists_limit_;
  }
  std::size_t held(Use use) const { return held_[index(use)]; }

  // One stream's part of the budget.
  class Share {
   public:
    explicit Share(std::shared_ptr<Http2Budget> budget) : budget_(std::move(budget)) {}
    ~Share() {
      for (Use use : {Use::header_lists, Use::bodies, Use::responses}) set(use, 0);
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Whether `bytes` more of `use` fit, here and in the process.
    bool fits(Use use, std::size_t bytes) const { return budget_->fits(use, bytes) && ServerMemory::fits(bytes); }
    // Counts `bytes` more of `use` when they fit; false (nothing counted) when not.
    bool grow(Use use, std::size_t bytes) {
      if (!budget_->fits(use, bytes) || !process_.grow(bytes)) return false;
      count(use, mine_[index(use)] + bytes);
      return true;
    }
    // Counts `bytes` of `use` in all, bounded by other means: what others
    // may still take shrinks, but this never fails.
    void set(Use use, std::size_t bytes) {
      process_.set(process_.bytes() + bytes - mine_[index(use)]);
      count(use, bytes);
    }
    const Http2Budget& budget() const { return *budget_; }

   private:
    // Counts in the connection's budget only.
    void count(Use use, std::size_t bytes) {
      std::size_t& mine = mine_[index(use)];
      budget_->held_[index(use)] += bytes - mine;  // unsigned wrap-around gives the difference
      budget_->total_ += bytes - mine;
      mine = bytes;
    }

    std::shared_ptr<Http2Budget> budget_;
    std::array<std::size_t, 3> mine_{};
    ServerMemory::Charge process_;  // the sum of mine_, in the process-wide budget
  };

 private:
  static std::size_t index(Use use) { return static_cast<std::size_t>(use); }

  std::size_t header_lists_limit_;
  std::size_t total_limit_;
  std::array<std::size_t, 3> held_{};
  std::size_t total_ = 0;
};

}  // namespace zk::http
