# Lists the tests of one test program ahead of CTest, which would otherwise list every program one after another
# before it runs a test (see test.sh). Only the listing is wanted here: the registration calls do nothing.
#   cmake -D "INCLUDE_FILE=<build folder>/<folder>/<program>[1]_include.cmake" -P scripts/discover-tests.cmake
function(add_test)
endfunction()
function(set_tests_properties)
endfunction()
# The listing module runs itself when it is read in script mode; here it is called by the file below.
unset(CMAKE_SCRIPT_MODE_FILE)
include(${INCLUDE_FILE})
