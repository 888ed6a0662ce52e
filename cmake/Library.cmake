# vt_add_library(<name> [SHARED|STATIC|OBJECT|INTERFACE] [AUTOMOC] [SOURCES <files...>] [PUBLIC_DEPS <targets...>]
#                [PRIVATE_DEPS <targets...>] [INCLUDES <dirs...>])
#
# Declares a library the way this tree wants it, from the folder it is called in:
# - include/ holds the headers other targets include (public), src/ the sources and the library's own headers;
# - symbols are hidden unless marked <NAME>_API, a macro of the generated header <name>/export.h;
# - a dependency is PUBLIC only when a public header needs it, else PRIVATE.
# A SHARED or STATIC library is built from an object library <name>_objects, compiled once. White-box tests and
# benchmarks that call internals link <name>_objects and get their own copy of the code, with src/ on their
# include path; everything else links <name> and sees only what is exported. Compile options of the sources go on
# <name>_objects.
# INTERFACE libraries take their include folders from INCLUDES (default include/ when it exists).
# AUTOMOC runs Qt's meta-object compiler over the sources; list the headers that declare Q_OBJECT classes among the
# sources (public headers of include/ are not found otherwise).
set(VT_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(vt_add_library name)
  cmake_parse_arguments(L "SHARED;STATIC;OBJECT;INTERFACE;AUTOMOC" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;INCLUDES" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vt_add_library(${name}): unknown arguments ${L_UNPARSED_ARGUMENTS}")
  endif()
  set(kinds)
  foreach(kind SHARED STATIC OBJECT INTERFACE)
    if(L_${kind})
      list(APPEND kinds ${kind})
    endif()
  endforeach()
  list(LENGTH kinds kind_count)
  if(kind_count EQUAL 0)
    set(kind SHARED)
  elseif(kind_count EQUAL 1)
    set(kind ${kinds})
  else()
    message(FATAL_ERROR "vt_add_library(${name}): more than one kind given: ${kinds}")
  endif()

  set(public_dir ${CMAKE_CURRENT_SOURCE_DIR}/include)
  set(private_dir ${CMAKE_CURRENT_SOURCE_DIR}/src)

  if(kind STREQUAL "INTERFACE")
    if(L_SOURCES OR L_PRIVATE_DEPS)
      message(FATAL_ERROR "vt_add_library(${name}): an INTERFACE library has no sources and no private dependencies")
    endif()
    if(NOT L_INCLUDES AND IS_DIRECTORY ${public_dir})
      set(L_INCLUDES ${public_dir})
    endif()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${L_INCLUDES})
    target_link_libraries(${name} INTERFACE ${L_PUBLIC_DEPS})
    return()
  endif()

  if(NOT L_SOURCES)
    message(FATAL_ERROR "vt_add_library(${name}): no sources")
  endif()
  if(L_INCLUDES)
    message(FATAL_ERROR "vt_add_library(${name}): INCLUDES is for INTERFACE libraries; use include/ and src/")
  endif()

  # The export mark, in the build tree beside the public headers.
  set(generated_dir ${CMAKE_CURRENT_BINARY_DIR}/include)
  set(VT_LIB_NAME ${name})
  string(TOUPPER ${name} VT_LIB_MACRO)
  string(MAKE_C_IDENTIFIER ${VT_LIB_MACRO} VT_LIB_MACRO)
  configure_file(${VT_CMAKE_DIR}/export.h.in ${generated_dir}/${name}/export.h @ONLY)

  set(public_includes ${generated_dir})
  if(IS_DIRECTORY ${public_dir})
    list(PREPEND public_includes ${public_dir})
  endif()

  set(objects ${name})
  if(NOT kind STREQUAL "OBJECT")
    set(objects ${name}_objects)
  endif()
  add_library(${objects} OBJECT ${L_SOURCES})
  set_target_properties(${objects} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  if(L_AUTOMOC)
    set_target_properties(${objects} PROPERTIES AUTOMOC ON)
  endif()
  target_include_directories(${objects} PUBLIC ${public_includes})
  if(IS_DIRECTORY ${private_dir})
    # Public for the object form only: its users are the library itself and white-box tests and benchmarks.
    target_include_directories(${objects} PUBLIC ${private_dir})
  endif()
  # The object form hands every dependency on: a white-box user includes headers of src/ that may need them.
  target_link_libraries(${objects} PUBLIC ${L_PUBLIC_DEPS} ${L_PRIVATE_DEPS})
  if(kind STREQUAL "OBJECT")
    return()
  endif()

  add_library(${name} ${kind} $<TARGET_OBJECTS:${objects}>)
  target_include_directories(${name} PUBLIC ${public_includes})
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_DEPS} PRIVATE ${L_PRIVATE_DEPS})
endfunction()
