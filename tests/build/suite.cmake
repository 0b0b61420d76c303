# The build's own rules: a CI build fails on any compiler warning. Label `build`.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME build.warnings_fail_ci_builds
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/test_warnings.py ${CMAKE_COMMAND}
                 ${CMAKE_CXX_COMPILER} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/tests/warned-builds)
set_tests_properties(build.warnings_fail_ci_builds PROPERTIES LABELS build TIMEOUT 300)
