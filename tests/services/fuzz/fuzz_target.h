#pragma once
// One source per fuzz target: built alone with libFuzzer (scripts/fuzz-services.sh, which defines
// LUMORA_FUZZING) its entry point is LLVMFuzzerTestOneInput; in the services tests it is a named
// function that the corpus replay calls.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifdef LUMORA_FUZZING
#define LUMORA_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
#else
#define LUMORA_FUZZ_TARGET(name) int lumora_fuzz_##name (const uint8_t* data, size_t size)
#endif

// A broken promise: reported and fatal, so libFuzzer keeps the input and the replay test fails.
[[noreturn]] inline void fuzzBroken (const char* target, const char* what)
{
    std::fprintf (stderr, "%s: %s\n", target, what);
    std::abort();
}
