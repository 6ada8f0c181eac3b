// Storage for the simulators' large arrays, read at random an event at a
// time: in pages of 4 KB nearly every read of an array of many megabytes
// would also miss the processor's page translations, so large arrays ask
// the kernel for pages of 2 MB, where it grants them on request (Linux).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace abc {

template <class T>
struct large_page_allocator {
    using value_type = T;
    static constexpr std::size_t huge_page = std::size_t{1} << 21;
    static constexpr std::size_t huge_from = 2 * huge_page;

    large_page_allocator() = default;
    template <class U>
    large_page_allocator(const large_page_allocator<U>&) noexcept
    {
    }

    static std::size_t rounded(std::size_t n)
    {
        return (n * sizeof(T) + huge_page - 1) & ~(huge_page - 1);
    }

    T* allocate(std::size_t n)
    {
        if (n * sizeof(T) < huge_from) {
            return std::allocator<T>{}.allocate(n);
        }
        void* p = std::aligned_alloc(huge_page, rounded(n));
        if (p == nullptr) {
            throw std::bad_alloc{};
        }
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        madvise(p, rounded(n), MADV_HUGEPAGE);
#endif
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t n) noexcept
    {
        if (n * sizeof(T) < huge_from) {
            std::allocator<T>{}.deallocate(p, n);
        } else {
            std::free(p);
        }
    }

    template <class U>
    bool operator==(const large_page_allocator<U>&) const noexcept
    {
        return true;
    }

    // An array of n elements left unwritten, for a trivial T: the kernel
    // gives a page its memory when it is first written, so an array sized
    // for the largest population holds what the populations used.
    struct deleter {
        std::size_t n = 0;
        void operator()(T* p) const noexcept { large_page_allocator{}.deallocate(p, n); }
    };
    static std::unique_ptr<T[], deleter> make(std::size_t n)
    {
        return {large_page_allocator{}.allocate(n), deleter{n}};
    }
};

}  // namespace abc
