# Install-time part of the installation (cmake/Install.cmake): what names the installed paths. CMAKE_INSTALL_PREFIX
# is the prefix the programs run under; DESTDIR, when set, only stages the files (CPack) and never reaches them.
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(stage "$ENV{DESTDIR}${prefix}")
set(bin "${prefix}/${VT_INSTALL_BIN}")
set(lib "${prefix}/${VT_INSTALL_LIB}")

# The links in sbin and bin, relative so that the tree can move.
foreach(kind sbin bin)
  if(kind STREQUAL "sbin")
    set(programs ${VT_DAEMONS})
  else()
    set(programs ${VT_TOOLS})
  endif()
  file(MAKE_DIRECTORY "${stage}/${kind}")
  foreach(program IN LISTS programs)
    message(STATUS "Installing: ${stage}/${kind}/${program}")
    file(REMOVE "${stage}/${kind}/${program}")
    file(CREATE_LINK "../${VT_INSTALL_BIN}/${program}" "${stage}/${kind}/${program}" SYMBOLIC)
  endforeach()
endforeach()

# The units name the installed programs.
set(VT_BIN "${bin}")
set(VT_LIB "${lib}")
foreach(unit khost tunneld)
  message(STATUS "Installing: ${stage}/lib/systemd/system/${unit}.service")
  configure_file("${VT_SOURCE_DIR}/packaging/systemd/${unit}.service.in" "${stage}/lib/systemd/system/${unit}.service"
                 @ONLY)
endforeach()

# The provider list names the installed soft token; an edited list is left as it is.
set(etc "${stage}/${VT_INSTALL_ETC}/veltran")
file(MAKE_DIRECTORY "${etc}")
if(NOT EXISTS "${etc}/pkcs11_providers.cfg")
  message(STATUS "Installing: ${etc}/pkcs11_providers.cfg")
  file(WRITE "${etc}/pkcs11_providers.cfg" "[PROVIDER]\r\nname=emutoken2\r\npath=${lib}/libemutoken2.so\r\n\r\n")
endif()

# The daemon checks its files against "filelist.hash" beside it at every start: every installed file of the product
# tree, hashed by the installed hashcheck and listed under the path it runs from.
set(list_file "$ENV{DESTDIR}${bin}/filelist.hash")
message(STATUS "Installing: ${list_file}")
file(GLOB files LIST_DIRECTORIES false "$ENV{DESTDIR}${bin}/*" "$ENV{DESTDIR}${lib}/*")
list(REMOVE_ITEM files "${list_file}")
list(SORT files)
set(text "[files]\n")
# A sanitized build's hashcheck must not report the leaks of its own short run as a failure.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
foreach(file IN LISTS files)
  execute_process(COMMAND "$ENV{DESTDIR}${bin}/hashcheck" "-f${file}" RESULT_VARIABLE status OUTPUT_QUIET
                  ERROR_VARIABLE line TIMEOUT 60)
  string(STRIP "${line}" line)
  if(NOT status EQUAL 0 OR NOT line MATCHES "=([^=\n]+)$")
    message(FATAL_ERROR "hashcheck did not hash ${file} (${status}): ${line}")
  endif()
  string(LENGTH "$ENV{DESTDIR}" staged)
  string(SUBSTRING "${file}" ${staged} -1 runtime_path)
  string(APPEND text "${runtime_path}=${CMAKE_MATCH_1}\n")
endforeach()
file(WRITE "${list_file}" "${text}")
