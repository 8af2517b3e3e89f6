// The buffer a downloaded package is held in. Packages run to hundreds of MiB and are written
// once, front to back: large buffers come straight from the system with huge pages asked for,
// so that filling one takes a page fault per 2 MiB instead of one per 4 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace dovra::updater {

template <class T>
struct PackageAllocator {
  using value_type = T;
  // Below this size the ordinary allocator serves.
  static constexpr std::size_t kLarge = std::size_t{32} << 20;

  PackageAllocator() = default;
  template <class U>
  PackageAllocator(const PackageAllocator<U>&) {}

  T* allocate(std::size_t n) {
#if defined(__linux__)
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kLarge) {
      void* memory =
          mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) throw std::bad_alloc();
      (void)madvise(memory, bytes, MADV_HUGEPAGE);
      return static_cast<T*>(memory);
    }
#endif
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
#if defined(__linux__)
    if (n * sizeof(T) >= kLarge) {
      munmap(p, n * sizeof(T));
      return;
    }
#endif
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const PackageAllocator&, const PackageAllocator&) {
    return true;
  }
};

using PackageBytes = std::vector<std::uint8_t, PackageAllocator<std::uint8_t>>;

}  // namespace dovra::updater
