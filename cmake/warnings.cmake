# Compiler warnings and sanitizers shared by every target of the project.
add_library(tavrin_build_flags INTERFACE)
target_compile_options(tavrin_build_flags INTERFACE
  -Wall -Wextra -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual
  -Wimplicit-fallthrough -Wformat=2)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tavrin_build_flags INTERFACE -Wshadow=local)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 only offers std::expected when the compiler reports C++20 concepts in
  # full; clang 16 implements what <expected> needs but still reports the older value.
  target_compile_options(tavrin_build_flags INTERFACE
    -Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # -Wshadow=local is g++'s own spelling (clang rejects it). g++ 12 misreads the custom
  # operator new/delete pair of Asio's coroutine frames.
  target_compile_options(tavrin_build_flags INTERFACE -Wshadow=local -Wno-mismatched-new-delete)
endif()
if(TAVRIN_WARNINGS_AS_ERRORS)
  target_compile_options(tavrin_build_flags INTERFACE -Werror)
endif()
if(TAVRIN_SANITIZE)
  target_compile_options(tavrin_build_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tavrin_build_flags INTERFACE -fsanitize=address,undefined)
endif()
if(TAVRIN_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a batch, a coroutine frame of one file holds types from another file's anonymous
  # namespace; g++ reports that, though each batch is a single translation unit.
  target_compile_options(tavrin_build_flags INTERFACE -Wno-subobject-linkage)
endif()
if(TAVRIN_FUZZ_ONLY)
  # Every floor the fuzz targets link is instrumented for coverage and checked by the
  # sanitizers; the targets themselves add libFuzzer's main.
  target_compile_options(tavrin_build_flags INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(tavrin_build_flags INTERFACE -fsanitize=address,undefined)
endif()
