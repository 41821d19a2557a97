#pragma once
// Tells the handler of a request that its client has gone away (the
// connection closed, the HTTP/2 stream was reset), so that work done only for
// that client, such as an upstream call, can stop early. The connection
// signals; handlers subscribe. Both happen on the connection's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zk::http {

class ClientGone : public std::enable_shared_from_this<ClientGone> {
 public:
  // Keeps a callback subscribed while it lives.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<ClientGone> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset();

   private:
    std::weak_ptr<ClientGone> owner_;
    std::uint64_t id_ = 0;
  };

  static std::shared_ptr<ClientGone> create() { return std::make_shared<ClientGone>(); }

  bool happened() const { return happened_; }
  // The client has gone: runs each subscribed callback once. Later calls do nothing.
  void signal();
  // Runs `callback` when the client goes away, at once when it has already.
  [[nodiscard]] Subscription subscribe(std::function<void()> callback);

  // Makes it new for the connection's next request, when nothing is
  // subscribed any more; false (unchanged) otherwise. Only its one owner may
  // ask: a request that kept it would see the next one's departure.
  bool rearm();

 private:
  bool happened_ = false;
  std::uint64_t next_id_ = 0;
  // In the order subscribed; a handful at most. A vector, not a map: the
  // connection reuses this object request after request, and with it the
  // storage, so subscribing allocates no node.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
};

}  // namespace zk::http
