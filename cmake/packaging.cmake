# Installation and packages: on Linux the program, the library and its
# development files, as three .deb packages; for Windows one .zip. Included by
# CMakeLists.txt after every target; relative paths and CMAKE_CURRENT_*_DIR
# are the top level's.

# Every package's time stamps are the commit's (or SOURCE_DATE_EPOCH's), so
# two builds of one commit give the same bytes: CPack reads the variable
# from the environment, which its configuration sets.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                  OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
endif()
string(TIMESTAMP BRENVEX_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake
     "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} \"$ENV{SOURCE_DATE_EPOCH}\")\nendif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake)
if(WIN32)
  configure_file(packaging/README.txt README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS brenvex RUNTIME DESTINATION .)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt DESTINATION .)
  install(TARGETS brenvex_shared RUNTIME DESTINATION library ARCHIVE DESTINATION library)
  install(FILES include/brenvex/brenvex.h DESTINATION library/include/brenvex)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-${CMAKE_SYSTEM_PROCESSOR})
else()
  install(TARGETS brenvex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)

  # Man pages and changelogs compressed as Debian keeps them; -n: no name or
  # time stamp inside.
  function(brenvex_gzip source gz)
    add_custom_command(OUTPUT ${gz} COMMAND gzip -9n -c ${source} > ${gz} DEPENDS ${source} VERBATIM)
    list(APPEND BRENVEX_GZIPPED ${gz})
    set(BRENVEX_GZIPPED ${BRENVEX_GZIPPED} PARENT_SCOPE)
  endfunction()
  set(BRENVEX_GZIPPED)
  configure_file(doc/brenvex.1.in brenvex.1 @ONLY)
  configure_file(doc/brenvex_apply.3.in brenvex_apply.3 @ONLY)
  configure_file(packaging/debian/changelog.in changelog @ONLY)
  # brenvex_version(3) is brenvex_apply(3) under another name: a link, as
  # Debian installs such pages, which both man and man -l follow.
  file(CREATE_LINK brenvex_apply.3.gz ${CMAKE_CURRENT_BINARY_DIR}/brenvex_version.3.gz SYMBOLIC)
  foreach(page brenvex.1 brenvex_apply.3 changelog)
    brenvex_gzip(${CMAKE_CURRENT_BINARY_DIR}/${page} ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  endforeach()
  add_custom_target(compressed_docs ALL DEPENDS ${BRENVEX_GZIPPED})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/brenvex.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/brenvex_apply.3.gz ${CMAKE_CURRENT_BINARY_DIR}/brenvex_version.3.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
  # Each package's licence, in Debian's machine-readable form, and changelog.
  foreach(component_package program:brenvex library:libbrenvex${BRENVEX_ABI_VERSION} development:libbrenvex-dev)
    string(REPLACE ":" ";" pair ${component_package})
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES packaging/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  endforeach()

  install(TARGETS brenvex_shared EXPORT brenvex
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development)
  install(TARGETS brenvex_static EXPORT brenvex ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  install(FILES include/brenvex/brenvex.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/brenvex COMPONENT development)
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/brenvex)
  install(EXPORT brenvex NAMESPACE brenvex:: FILE brenvexTargets.cmake DESTINATION ${cmake_dir} COMPONENT development)
  include(CMakePackageConfigHelpers)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/brenvexConfig.cmake
       "include(\"\${CMAKE_CURRENT_LIST_DIR}/brenvexTargets.cmake\")\n")
  write_basic_package_version_file(brenvexConfigVersion.cmake COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/brenvexConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/brenvexConfigVersion.cmake
          DESTINATION ${cmake_dir} COMPONENT development)
  # Relative to the .pc file itself, so the prefix given at install time holds.
  file(RELATIVE_PATH PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  configure_file(packaging/brenvex.pc.in brenvex.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/brenvex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT development)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL program library development)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME brenvex)
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libbrenvex${BRENVEX_ABI_VERSION})
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "key stream of brenvex files (shared library)
The brenvex key stream for programs that keep their files scrambled: any
range of a scrambled file can be restored, or plain bytes scrambled, in
place and on its own.")
  # shlibs and symbols files, so that packages built against the library
  # depend on it, and ldconfig run by a trigger rather than by scripts.
  configure_file(packaging/debian/shlibs.in debian/shlibs @ONLY)
  configure_file(packaging/debian/symbols.in debian/symbols @ONLY)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/shlibs
      ${CMAKE_CURRENT_BINARY_DIR}/debian/symbols ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/triggers)
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/without_ldconfig_scripts.cmake)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libbrenvex-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libbrenvex${BRENVEX_ABI_VERSION} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "key stream of brenvex files (development files)
The header, the static library, the CMake package and the pkg-config file
for programs that read or write files scrambled by brenvex.")
endif()
set(CPACK_PACKAGE_NAME brenvex)
set(CPACK_PACKAGE_VENDOR "The brenvex developers")
set(CPACK_PACKAGE_CONTACT "The brenvex developers <brenvex@users.noreply.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# Each package's description starts with its own summary line.
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "keyless file scrambler: the same command scrambles and restores
brenvex writes a file as another with every byte combined by exclusive or
with a key byte that depends only on the byte's offset, so running it again
restores the original. No key, no password; not encryption.
With -c it passes files that contain a marker text through unchanged.")
set(CPACK_STRIP_FILES ON)
include(CPack)
