#pragma once

namespace zk {

// A thread's own object of type T (one per Tag), or nullptr once the thread
// has begun to destroy it. Storage handed back from destructors needs this:
// handlers left in an io_context that is destroyed while the thread exits
// (an io_context with static storage, destroyed after the thread's own
// objects) would otherwise give it back into a destroyed store.
template <class T, class Tag = T>
T* threadStore() {
  thread_local bool gone = false;  // trivially destructible: readable to the thread's very end
  if (gone) return nullptr;
  struct Holder {
    T value{};
    ~Holder() { gone = true; }
  };
  thread_local Holder holder;
  return &holder.value;
}

}  // namespace zk
