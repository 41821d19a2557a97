#pragma once
// Room inside an object for the one asynchronous operation it keeps pending
// at a time: a connection's readability wait while it idles, its deadline
// timer's wait. Asio allocates an operation through its handler's allocator;
// by default it takes the thread's last freed block if that is large enough,
// whatever its size, so a connection that waits for minutes keeps a block two
// or three times the operation's size, somewhere in the heap. In a slot the
// operation lives inside the object it belongs to.
//
// A second operation while the slot is taken, or one larger than the slot,
// comes from the heap as usual. Asio frees an operation's memory before it
// calls the handler, so the handler may start the next wait in the same slot.
// The slot must outlive the operation: the handler holds its owner.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace zk::http {

template <std::size_t Size>
class HandlerSlot {
 public:
  HandlerSlot() = default;
  HandlerSlot(const HandlerSlot&) = delete;
  HandlerSlot& operator=(const HandlerSlot&) = delete;

  void* allocate(std::size_t size) {
    if (!taken_ && size <= Size) {
      taken_ = true;
      return storage_;
    }
    return ::operator new(size);
  }

  void deallocate(void* p) {
    if (p == static_cast<void*>(storage_)) {
      taken_ = false;
      return;
    }
    ::operator delete(p);
  }

  bool taken() const { return taken_; }

 private:
  alignas(std::max_align_t) unsigned char storage_[Size];
  bool taken_ = false;
};

template <class T, std::size_t Size>
class HandlerSlotAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = HandlerSlotAllocator<U, Size>;
  };

  explicit HandlerSlotAllocator(HandlerSlot<Size>& slot) noexcept : slot_(&slot) {}
  template <class U>
  HandlerSlotAllocator(const HandlerSlotAllocator<U, Size>& other) noexcept : slot_(other.slot_) {}

  T* allocate(std::size_t n) { return static_cast<T*>(slot_->allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) noexcept { slot_->deallocate(p); }

  template <class U>
  bool operator==(const HandlerSlotAllocator<U, Size>& other) const noexcept {
    return slot_ == other.slot_;
  }

 private:
  template <class, std::size_t>
  friend class HandlerSlotAllocator;
  HandlerSlot<Size>* slot_;
};

// `handler`, whose operation Asio allocates in `slot`.
template <class Handler, std::size_t Size>
class InSlot {
 public:
  using allocator_type = HandlerSlotAllocator<void, Size>;

  InSlot(HandlerSlot<Size>& slot, Handler handler) : handler_(std::move(handler)), slot_(&slot) {}

  allocator_type get_allocator() const noexcept { return allocator_type(*slot_); }

  template <class... Args>
  void operator()(Args&&... args) {
    handler_(std::forward<Args>(args)...);
  }

 private:
  Handler handler_;
  HandlerSlot<Size>* slot_;
};

template <std::size_t Size, class Handler>
InSlot<std::decay_t<Handler>, Size> inSlot(HandlerSlot<Size>& slot, Handler&& handler) {
  return InSlot<std::decay_t<Handler>, Size>(slot, std::forward<Handler>(handler));
}

}  // namespace zk::http
