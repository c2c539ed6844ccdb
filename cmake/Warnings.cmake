# CI and the dev scripts build with warnings as errors; the default stays off
# so that a distribution's build with another compiler is not stopped by a
# warning this one does not give.
option(KIV_WARNINGS_AS_ERRORS "Treat compiler warnings as errors (every target)" OFF)
if(KIV_WARNINGS_AS_ERRORS)
  set(CMAKE_COMPILE_WARNING_AS_ERROR ON)
endif()

function(kiv_apply_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual)
endfunction()
