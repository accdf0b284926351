# qf_test(NAME SOURCES... LIBS libs... [LABELS labels...])
#
# Adds one GoogleTest executable and registers its tests with CTest. Tests
# are discovered at run time of ctest, so a sanitizer build that aborts while
# listing still shows up as a failure instead of vanishing.
function(qf_test name)
  if(NOT QF_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  # One label per test executable: "unit" unless the caller names another
  # (gtest_discover_tests passes a list of labels on as separate words).
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}")
endfunction()
