#pragma once
// Counts heap allocations and frees made by the calling thread, so that a test can prove that a
// processing path never touches the heap (a free can take the allocator's lock as surely as an
// allocation). operator new and delete are always counted; malloc/calloc/realloc/free are counted
// too unless a sanitizer owns the allocator. Freeing a null pointer is not counted.
#include <cstddef>
#include <gtest/gtest.h>

namespace lumora_test {

void alloc_counting_begin();
std::size_t alloc_counting_end();  // allocations and frees made by this thread since begin

template <class F>
std::size_t count_allocations(F&& f)
{
    alloc_counting_begin();
    f();
    return alloc_counting_end();
}

}  // namespace lumora_test

// Fails the test when the statement allocates or frees on this thread.
#define EXPECT_NO_ALLOCATIONS(...) \
    EXPECT_EQ(std::size_t{0}, ::lumora_test::count_allocations([&] { __VA_ARGS__; })) \
        << "allocated or freed while running: " #__VA_ARGS__
