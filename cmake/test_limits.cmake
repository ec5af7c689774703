# Time limits of the tests: a hang ends within minutes as a failure naming the test, instead of
# holding the run until the CI's own limit says nothing about where.

# The slowest test case takes about a second under the sanitizers; the limit leaves a loaded or
# slow machine a hundred times that.
set(GRONFEL_TEST_TIMEOUT 120 CACHE STRING "Seconds a test may run before ctest stops it")

# gronfel_check_test_timeouts(): a test that fails while any test of this build has no TIMEOUT,
# so that a test added without a limit is caught on its first run. Call it after every
# add_subdirectory that adds tests.
function(gronfel_check_test_timeouts)
  add_test(NAME every_test_has_a_time_limit
           COMMAND ${CMAKE_COMMAND} -DCTEST_COMMAND=${CMAKE_CTEST_COMMAND}
                   -DBUILD_DIR=${PROJECT_BINARY_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/check_test_timeouts.cmake)
  set_tests_properties(every_test_has_a_time_limit PROPERTIES TIMEOUT 60)
endfunction()
