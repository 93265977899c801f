#include "support/alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
// Plain zero-initialised TLS: safe to touch from inside malloc.
thread_local bool t_counting = false;
thread_local std::size_t t_count = 0;

inline void note_allocation()
{
    if (t_counting)
        ++t_count;
}

inline void note_free(const void* p)
{
    if (p)
        note_allocation();
}
}  // namespace

namespace lumora_test {
void alloc_counting_begin()
{
    t_count = 0;
    t_counting = true;
}

std::size_t alloc_counting_end()
{
    t_counting = false;
    return t_count;
}
}  // namespace lumora_test

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMORA_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LUMORA_SANITIZED_ALLOCATOR 1
#endif
#endif

#ifdef LUMORA_SANITIZED_ALLOCATOR
// The sanitizer owns malloc and free: count C++ allocations and deletes only.
constexpr bool kMallocCounted = false;
#else
constexpr bool kMallocCounted = true;

// glibc exports its allocator under these names; interposing malloc and free in the test
// executable counts C allocations and frees (cJSON, FFTW) as well.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n)
{
    note_allocation();
    return __libc_malloc(n);
}
void* calloc(std::size_t a, std::size_t b)
{
    note_allocation();
    return __libc_calloc(a, b);
}
void* realloc(void* p, std::size_t n)
{
    note_allocation();
    return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t align, std::size_t n)
{
    note_allocation();
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n)
{
    note_allocation();
    void* p = __libc_memalign(align, n);
    if (!p)
        return 12;  // ENOMEM
    *out = p;
    return 0;
}
void free(void* p)
{
    note_free(p);
    __libc_free(p);
}
}
#endif

namespace {
// Sized and aligned deletes all end here. With a sanitizer's allocator free() is not ours, so the
// delete counts itself.
inline void counted_delete(void* p) noexcept
{
    if (!kMallocCounted)
        note_free(p);
    std::free(p);
}
}  // namespace

void* operator new(std::size_t n)
{
    if (!kMallocCounted)
        note_allocation();
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a)
{
    if (!kMallocCounted)
        note_allocation();
    const std::size_t align = static_cast<std::size_t>(a);
    const std::size_t size = n ? (n + align - 1) / align * align : align;
    if (void* p = std::aligned_alloc(align, size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    if (!kMallocCounted)
        note_allocation();
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
