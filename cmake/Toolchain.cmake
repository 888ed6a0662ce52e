# Compiler settings shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra -Wshadow -Wimplicit-fallthrough -Wmissing-declarations -Wformat=2)

# lld links the large sanitized test programs about four times faster than the default linker, and linking is most
# of a build whose objects come from ccache.
if(VT_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld VT_HAVE_LLD)
  if(VT_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
if(VT_WERROR)
  add_compile_options(-Werror)
endif()
# GCC 12 takes std::string and std::vector growth, once inlined at -O2/-O3, for overlapping, out-of-bounds or
# over-long copies inside the standard library (fixed in GCC 13). Debug and sanitizer builds keep these warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  foreach(warning restrict array-bounds stringop-overread)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-Wno-${warning}>)
  endforeach()
endif()

if(VT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Every undefined-behaviour check stays, but a failed one traps (SIGILL, whose stack AddressSanitizer prints with
  # the file and line) instead of calling the runtime with a static record per check site. Those records, padded by
  # AddressSanitizer, made each test process relocate tens of megabytes at start, most of a short test's time.
  # VT_UBSAN_MESSAGES=ON keeps the runtime's messages (and the vptr check) at that cost.
  if(NOT VT_UBSAN_MESSAGES)
    add_compile_options(-fsanitize-undefined-trap-on-error)
  endif()
endif()

# Data races: a separate build, since ThreadSanitizer cannot run beside AddressSanitizer.
if(VT_TSAN)
  if(VT_SANITIZE)
    message(FATAL_ERROR "VT_TSAN and VT_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The sanitizers' reports need functions, files and lines only. Full debug information (variable locations) of the
# optimised curve arithmetic alone took a third of its compile time, and it is most of every test program's link.
if((VT_SANITIZE OR VT_TSAN) AND VT_SANITIZER_LINE_TABLES)
  add_compile_options($<$<CONFIG:Debug>:-g1>)
endif()

# libFuzzer programs: every library carries the coverage hooks; the fuzz programs link the fuzzer itself.
if(VT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VT_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  # Unoptimised, the sanitizers' and the coverage hooks' work dominates every input: -O1 keeps stacks and lines
  # readable and runs the slow targets several times faster.
  add_compile_options($<$<CONFIG:Debug>:-O1>)
  # The cipher rounds, hash compressions and curve arithmetic take the same path whatever the input: tracing their
  # comparisons gives the fuzzer no new paths and cost most of the time of the key-exchange targets.
  add_compile_options(-fsanitize-coverage-ignorelist=${CMAKE_SOURCE_DIR}/fuzz/coverage-ignore.txt)
  add_link_options(-fsanitize=address,undefined)
endif()

# Shared libraries find each other next to the programs in the build tree.
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_BUILD_RPATH ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_INSTALL_RPATH "$ORIGIN/../lib")
