if(KIV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Fuzz targets (fuzz/): libFuzzer programs, so clang builds them; the whole
# library gets coverage hooks.
option(KIV_FUZZ "Build the fuzz targets" OFF)
if(KIV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz targets need clang (scripts/fuzz uses clang++-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # libstdc++ 12 offers <expected> only when __cpp_concepts reads 202002L;
  # clang 16 implements what that needs (conditionally trivial special
  # members) but still announces 201907L.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
    add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
  endif()
endif()
