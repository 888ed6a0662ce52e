# What `cmake --install` puts where, and the Debian package CPack makes of it.
#
# The prefix stands for <root>/usr: the product's configuration goes to <root>/etc, where the programs look for it
# (the daemon reads /etc/veltran, prefixed by VELTRAN_ROOT when that is set). With the default prefix /usr:
#   /usr/lib/veltran/bin/      the programs and "filelist.hash", the daemon's integrity list made at install
#   /usr/lib/veltran/lib/      the libraries, the kernel host's modules, the PKCS#11 modules, the crypto plug-ins
#                              with their descriptions, the localization files (every RUNPATH is $ORIGIN/../lib, so
#                              the tree can move)
#   /usr/sbin/tunneld, khost   links to the programs; /usr/bin/ the tools' links
#   /usr/lib/systemd/system/   khost.service and tunneld.service
#   /etc/veltran/              the provider list naming the installed soft token
#   /etc/pam.d/tunneld         the PAM service of administrator logins
#   /usr/share/doc/veltran/    the README, and help/ with the front end's help pages (docs/help, one folder per
#                              language), where its F1 keys and Help buttons look (agentHelpDir)
# A private tree (./run.sh) installs with --prefix <root>/usr and runs with VELTRAN_ROOT=<root>.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix: <root>/usr" FORCE)
endif()

set(VT_INSTALL_DIR lib/veltran)
set(VT_INSTALL_BIN ${VT_INSTALL_DIR}/bin)
set(VT_INSTALL_LIB ${VT_INSTALL_DIR}/lib)
# Relative to the prefix <root>/usr: the root's etc folder.
set(VT_INSTALL_ETC ../etc)

# The programs: the daemon and the kernel host go to sbin, the tools to bin.
set(VT_DAEMONS tunneld khost)
set(VT_TOOLS provtool hashcheck lpcfg_check zpminstall admintool statcon trayapp)
# What the kernel host, the crypto configuration and the token manager load by path: the packet driver, the crypto
# plug-ins (the GOST and international ones installed at the first start, the outside-CSP one with its kernel twin
# and the kernel-mode CSP beside it) and the soft tokens.
set(VT_MODULES sievedrv_mod kcrypt_mod intlcrypt_mod extprov extprov_mod cpdrvlib_mod emutoken1 emutoken2)

# _vt_shared_closure(<out> <targets...>): the shared libraries of this tree the targets need, directly or through
# static and object libraries.
function(_vt_shared_closure out)
  set(seen)
  set(found)
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue item)
    # $<LINK_ONLY:x> carries a static library's own dependencies; other expressions name no library of ours.
    if(item MATCHES "^\\$<LINK_ONLY:([^>]+)>$")
      set(item ${CMAKE_MATCH_1})
    endif()
    if(NOT TARGET ${item} OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      list(APPEND queue ${aliased})
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${item} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
      list(APPEND found ${item})
    endif()
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${item} LINK_LIBRARIES)
    endif()
    get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface)
      if(link)
        list(APPEND queue ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Called at the end of the root CMakeLists, when every target exists.
function(vt_install_product)
  foreach(target IN LISTS VT_DAEMONS VT_TOOLS VT_MODULES)
    if(NOT TARGET ${target})
      message(FATAL_ERROR "The installed target ${target} is not defined")
    endif()
  endforeach()
  _vt_shared_closure(libraries ${VT_DAEMONS} ${VT_TOOLS} ${VT_MODULES})
  list(REMOVE_ITEM libraries ${VT_MODULES})
  get_directory_property(lng_files DIRECTORY ${CMAKE_SOURCE_DIR}/lib/basecore DEFINITION BASECORE_LNG_FILES)

  install(TARGETS ${VT_DAEMONS} ${VT_TOOLS} RUNTIME DESTINATION ${VT_INSTALL_BIN})
  install(TARGETS ${libraries} ${VT_MODULES} LIBRARY DESTINATION ${VT_INSTALL_LIB})
  # The plug-in descriptions the first start installs from, and the localization dictionaries.
  install(FILES ${CMAKE_SOURCE_DIR}/kmods/kcrypt_mod/kcrypt.cfg ${CMAKE_SOURCE_DIR}/kmods/intlcrypt_mod/intlcrypt.cfg
                ${lng_files}
          DESTINATION ${VT_INSTALL_LIB})
  install(FILES ${CMAKE_SOURCE_DIR}/daemon/tunneld/pam/tunneld DESTINATION ${VT_INSTALL_ETC}/pam.d)
  # The graphical front end loads its languages from the product's configuration folder: its own texts, the
  # widget library's and the logic library's.
  set(front_end_lng)
  foreach(pair uiface/trayapp:TRAYAPP_LNG_FILES uiface/widgetlib:WIDGETLIB_LNG_FILES uiface/uilogic:UILOGIC_LNG_FILES)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 folder)
    list(GET pair 1 variable)
    get_directory_property(files DIRECTORY ${CMAKE_SOURCE_DIR}/${folder} DEFINITION ${variable})
    list(APPEND front_end_lng ${files})
  endforeach()
  install(FILES ${front_end_lng} DESTINATION ${VT_INSTALL_ETC}/veltran)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/veltran)
  # A component of its own, so that a test installs the pages alone without building the programs.
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/help/ DESTINATION share/doc/veltran/help COMPONENT help)
  # The folders of the settings and of the logs, for the commands run before the first start of the units.
  install(DIRECTORY DESTINATION ../var/lib/veltran)
  install(DIRECTORY DESTINATION ../var/log/veltran)

  # Links, units, the provider list and the hash list name the installed paths: made at install time, when the
  # prefix (which --prefix may change) is known, and written under DESTDIR without naming it.
  install(CODE "
    set(VT_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
    set(VT_INSTALL_BIN \"${VT_INSTALL_BIN}\")
    set(VT_INSTALL_LIB \"${VT_INSTALL_LIB}\")
    set(VT_INSTALL_ETC \"${VT_INSTALL_ETC}\")
    set(VT_DAEMONS \"${VT_DAEMONS}\")
    set(VT_TOOLS \"${VT_TOOLS}\")
    include(\"${CMAKE_SOURCE_DIR}/cmake/InstallFinish.cmake\")")

  # The package installed into a copy of this machine's root and the README's user guide run on it, against charon.
  if(VT_TESTS)
    add_test(NAME package_install COMMAND ${CMAKE_SOURCE_DIR}/scripts/package-test.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(package_install PROPERTIES LABELS netns SKIP_RETURN_CODE 77 TIMEOUT 900)
  endif()
endfunction()

# The product version the programs report, for the package.
file(STRINGS ${CMAKE_SOURCE_DIR}/lib/dirmap/src/identity.cpp VT_IDENTITY_LINES REGEX "product(Version|Build)\\(void\\)")
set(VT_PRODUCT_VERSION)
foreach(line IN LISTS VT_IDENTITY_LINES)
  if(line MATCHES "return \"([0-9.]+)\"")
    list(APPEND VT_PRODUCT_VERSION ${CMAKE_MATCH_1})
  endif()
endforeach()
list(JOIN VT_PRODUCT_VERSION "." VT_PRODUCT_VERSION)
if(NOT VT_PRODUCT_VERSION MATCHES "^[0-9]+\\.[0-9]+")
  message(FATAL_ERROR "No product version in lib/dirmap/src/identity.cpp")
endif()

# The Debian package: `cpack -G DEB` in a Release build folder (or the `package` target).
set(CPACK_PACKAGE_NAME veltran)
set(CPACK_PACKAGE_VENDOR "ORMEK+")
set(CPACK_PACKAGE_CONTACT "VELTRAN maintainers <veltran@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IPsec/IKEv2 VPN client with GOST and international algorithms")
set(CPACK_PACKAGE_VERSION ${VT_PRODUCT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries found by dpkg-shlibdeps, and the programs the kernel host and the daemon run.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iptables, libpam-runtime")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "softhsm2, opensc")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES OFF)
include(CPack)
