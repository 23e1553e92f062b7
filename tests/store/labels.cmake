# Runs in CTest after the discovered store tests are defined. gtest
# discovery in CMake 3.25 flattens a list-valued LABELS property ("store;tsan"
# arrives as LABELS store + a stray "tsan"), so the two labels are set here.
if(DEFINED store_tests_TESTS)
  set_tests_properties(${store_tests_TESTS} PROPERTIES LABELS "store;tsan")
endif()
