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

# _vt_private_root_sources(<out> <files...>)
# TRUE when a source includes vt_test/private_root.h, itself or through a header it names beside it. Such programs
# would otherwise start twice per test (the second time with the root set); a program this misses still does.
function(_vt_private_root_sources out)
  foreach(src ${ARGN})
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${path})
      continue()
    endif()
    get_filename_component(dir ${path} DIRECTORY)
    file(STRINGS ${path} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS includes)
      if(line MATCHES "vt_test/private_root\\.h")
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
      if(line MATCHES "include[ \t]*\"([^\"]+)\"")
        set(header ${dir}/${CMAKE_MATCH_1})
        if(EXISTS ${header})
          file(STRINGS ${header} hits REGEX "vt_test/private_root\\.h")
          if(hits)
            set(${out} TRUE PARENT_SCOPE)
            return()
          endif()
        endif()
      endif()
    endforeach()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# vt_add_tests(<name> SOURCES <files...> LIBS <targets...> [LABELS <label>] [TIMEOUT <s>] [WHOLE])
# One GoogleTest program per library; every test case becomes a CTest test. With WHOLE the program is one CTest test
# named <name> that runs all its cases in one process, so that what a fixture sets up once (SetUpTestSuite: a
# charon peer, a daemon) serves all its cases; TIMEOUT is then for the whole program. Its output names a failed case
# (CTest prints it on failure), and a hang ends at TIMEOUT with the case that hung the last one started. Cases of a
# WHOLE program must leave no state behind that a later case could see.
function(vt_add_tests name)
  if(NOT VT_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "WHOLE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # The core's test environment, listed by many programs, is compiled once (zp_test_env, see vuzaro/zp).
  set(sources)
  set(shared_objects)
  foreach(src ${T_SOURCES})
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(path STREQUAL "${CMAKE_SOURCE_DIR}/vuzaro/zp/tests/zp_test_env.cpp")
      list(APPEND shared_objects zp_test_env)
    else()
      list(APPEND sources ${src})
    endif()
  endforeach()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${shared_objects} ${T_LIBS} vt_test_support vt_test_ci_skip_guard
                                        GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests are white-box: they may include the headers beside the sources of the folder they test.
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  vt_tree_paths(${name})
  # The private root is made by a small launcher, which CTest puts before the program (listing and runs alike).
  _vt_private_root_sources(private_root ${T_SOURCES})
  if(private_root)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR $<TARGET_FILE:vt_root_launcher>)
    add_dependencies(${name} vt_root_launcher)
  endif()
  # The properties reach the listing as one flat list of names and values, so every value is a single element: an
  # empty one or a list (two variables of ENVIRONMENT) would shift the names after it. The build folder is found
  # from the program's own (see vt_test/tree.h), and LABELS is passed only when given.
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "VT_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  # "python3" is the interpreter of vt_test::python() (see tests/support).
  if(VT_PYTHON_BIN_DIR)
    list(APPEND props ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${VT_PYTHON_BIN_DIR}")
  endif()
  if(T_LABELS)
    list(APPEND props LABELS ${T_LABELS})
  endif()
  if(T_WHOLE)
    set(command $<TARGET_FILE:${name}>)
    if(private_root)
      set(command $<TARGET_FILE:vt_root_launcher> ${command})
    endif()
    add_test(NAME ${name} COMMAND ${command} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    set_tests_properties(${name} PROPERTIES ${props})
    return()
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
