#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace orbel::ucx {

// Blocks of one size and alignment, kept by each thread for reuse. Every
// call makes an operation and a work handle and frees both soon after; on
// an 8-byte collective, malloc and free of the two cost as much as the
// matching of the message does. A block freed on another thread than the
// one that took it joins that thread's cache. Past a few blocks, and once
// a thread is exiting, blocks go back to the heap.
template <size_t Size, size_t Align>
class RecycledBlocks {
 public:
  static void* take() {
    State& s = state;
    if (s.head != nullptr) {
      Node* n = s.head;
      s.head = n->next;
      --s.count;
      return n;
    }
    return allocate();
  }

  static void give_back(void* p) noexcept {
    if constexpr (!kCaching) {
      release(p);
      return;
    }
    State& s = state;
    if (s.phase == Phase::fresh) open(s);
    if (s.phase != Phase::open || s.count >= kKept) {
      release(p);
      return;
    }
    s.head = new (p) Node{s.head};
    ++s.count;
  }

  // How many blocks a thread keeps.
  static constexpr unsigned kKept = 16;

 private:
  // AddressSanitizer finds a use after free only in memory that went back
  // to the heap.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool kCaching = false;
#else
  static constexpr bool kCaching = true;
#endif
  struct Node {
    Node* next;
  };
  enum class Phase : unsigned char { fresh, open, closed };
  // Trivially destructible, so that it stays readable while the thread's
  // other thread-locals are destroyed: a block freed then goes to the heap.
  struct State {
    Node* head;
    unsigned count;
    Phase phase;
  };
  // Gives the cached blocks back to the heap as the thread exits.
  struct Drain {
    ~Drain() {
      State& s = state;
      s.phase = Phase::closed;
      while (s.head != nullptr) {
        Node* n = s.head;
        s.head = n->next;
        release(n);
      }
      s.count = 0;
    }
  };

  static void open(State& s) noexcept {
    thread_local Drain drain;
    (void)drain;
    s.phase = Phase::open;
  }
  static void* allocate() {
    static_assert(Size >= sizeof(Node));
    if constexpr (Align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return ::operator new(Size, std::align_val_t(Align));
    } else {
      return ::operator new(Size);
    }
  }
  static void release(void* p) noexcept {
    if constexpr (Align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(p, Size, std::align_val_t(Align));
    } else {
      ::operator delete(p, Size);
    }
  }

  static thread_local State state;
};

template <size_t Size, size_t Align>
thread_local typename RecycledBlocks<Size, Align>::State RecycledBlocks<Size, Align>::state{
    nullptr, 0, RecycledBlocks<Size, Align>::Phase::fresh};

// An allocator over RecycledBlocks, for std::allocate_shared: one object at
// a time is recycled, arrays come from the heap.
template <typename T>
struct RecyclingAllocator {
  using value_type = T;
  RecyclingAllocator() = default;
  template <typename U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n == 1) return static_cast<T*>(RecycledBlocks<sizeof(T), alignof(T)>::take());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n == 1) {
      RecycledBlocks<sizeof(T), alignof(T)>::give_back(p);
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <typename U>
  bool operator==(const RecyclingAllocator<U>&) const noexcept { return true; }
};

// Class-level new and delete in recycled blocks, for objects made and freed
// once per call (work handles, held by c10::intrusive_ptr): derive T from
// RecycledNew<T>. A subclass of another size goes to the heap.
template <typename T>
struct RecycledNew {
  static void* operator new(size_t bytes) {
    if (bytes == sizeof(T)) return RecycledBlocks<sizeof(T), alignof(T)>::take();
    return ::operator new(bytes);
  }
  static void operator delete(void* p, size_t bytes) noexcept {
    if (bytes == sizeof(T)) {
      RecycledBlocks<sizeof(T), alignof(T)>::give_back(p);
    } else {
      ::operator delete(p, bytes);
    }
  }
};

// std::make_shared for operations, in recycled memory.
template <typename T, typename... Args>
std::shared_ptr<T> make_recycled(Args&&... args) {
  return std::allocate_shared<T>(RecyclingAllocator<T>(), std::forward<Args>(args)...);
}

}  // namespace orbel::ucx
