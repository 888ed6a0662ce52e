# vt_tree_paths(<target>)
# VT_SOURCE_DIR and VT_BINARY_DIR, and the path macros of the target's own CMakeLists, expand to calls of
# vt_test/tree.h (included into every C++ source) that find the folders at run time: no absolute path reaches
# the compiler, so the objects are the same in every checkout and the compiler cache serves other clones.
function(vt_tree_paths name)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/include)
  target_compile_options(${name} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include vt_test/tree.h>")
  target_compile_definitions(${name} PRIVATE "VT_SOURCE_DIR=vt_source_dir()" "VT_BINARY_DIR=vt_binary_dir()")
endfunction()

# vt_build_paths(<target> <MACRO> <built target> [<MACRO> <built target>...])
# Each MACRO gives the built target's file, as a path relative to the build folder that is completed at run time.
function(vt_build_paths name)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args macro target)
    target_compile_definitions(${name} PRIVATE
      "${macro}=vt_build_path(\"$<PATH:RELATIVE_PATH,$<TARGET_FILE:${target}>,${CMAKE_BINARY_DIR}>\")")
  endwhile()
endfunction()

# vt_source_paths(<target> <MACRO> <path> [<MACRO> <path>...])
# Each MACRO gives a path below the calling CMakeLists' folder, completed at run time from the source folder.
function(vt_source_paths name)
  file(RELATIVE_PATH here ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args macro path)
    target_compile_definitions(${name} PRIVATE "${macro}=vt_source_path(\"${here}/${path}\")")
  endwhile()
endfunction()

# vt_add_tests(<name> SOURCES <files...> LIBS <targets...> [LABELS <label>] [TIMEOUT <s>])
# One GoogleTest program per library; every test case becomes a CTest test.
function(vt_add_tests name)
  if(NOT VT_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vt_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests are white-box: they may include the headers beside the sources of the folder they test.
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  vt_tree_paths(${name})
  # An empty value would shift the property list, so LABELS is passed only when given.
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "VT_SOURCE_DIR=${CMAKE_SOURCE_DIR};VT_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS ${T_LABELS})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests
    PROPERTIES ${props})
endfunction()

# vt_add_bench(<name> SOURCES <files...> LIBS <targets...>)
function(vt_add_bench name)
  if(NOT VT_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  vt_tree_paths(${name})
endfunction()
