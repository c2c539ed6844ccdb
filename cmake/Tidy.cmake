# clang-tidy over src/ as the CTest test `tidy` (label tidy), so that CI runs
# it beside the other tests of the plain suite; scripts/tidy runs it by hand.
# Off by default: scripts/setup switches it on for build/.
option(KIV_TIDY "Run clang-tidy over src/ as the test tidy" OFF)
if(KIV_TIDY)
  find_program(KIV_CLANG_TIDY NAMES clang-tidy-16 REQUIRED)
  add_test(NAME tidy COMMAND ${PROJECT_SOURCE_DIR}/scripts/tidy -p ${PROJECT_BINARY_DIR})
  # One CTest slot although it runs a clang-tidy per core: most other tests
  # wait on sockets and subprocesses. A high cost starts it first.
  set_tests_properties(tidy PROPERTIES LABELS tidy TIMEOUT 3600 COST 10000
                                       ENVIRONMENT "CLANG_TIDY=${KIV_CLANG_TIDY}")
endif()
