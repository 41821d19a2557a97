/*
 * Keeps the callbacks to run once when a request's client goes away: subscribe adds an entry, a
 * Subscription's reset takes it out, and signal empties the list before running what was in it.
 */
#include "http/client_gone.hpp"

#include <utility>

namespace zk::http {

ClientGone::Subscription& ClientGone::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::move(other.owner_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ClientGone::Subscription::reset() {
  if (auto owner = owner_.lock()) {
    auto& callbacks = owner->callbacks_;
    for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
      if (it->first == id_) {
        callbacks.erase(it);
        break;
      }
    }
  }
  owner_.reset();
}

void ClientGone::signal() {
  if (happened_) return;
  // Set before the callbacks run, so a callback that signals again returns at once.
  happened_ = true;
  // A callback may drop its own or another subscription meanwhile.
  auto callbacks = std::exchange(callbacks_, {});
  for (auto& [id, callback] : callbacks) callback();
}

bool ClientGone::rearm() {
  if (!callbacks_.empty()) return false;
  happened_ = false;
  return true;
}

ClientGone::Subscription ClientGone::subscribe(std::function<void()> callback) {
  if (happened_) {
    callback();
    return {};
  }
  // Ids start at 1: the 0 of an empty Subscription matches no entry.
  const auto id = ++next_id_;
  callbacks_.emplace_back(id, std::move(callback));
  return Subscription(weak_from_this(), id);
}

}  // namespace zk::http
