# Warnings for our own targets (not for JUCE or third-party code).
add_library(lumora_warnings INTERFACE)
target_compile_options(lumora_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wno-unused-parameter
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
