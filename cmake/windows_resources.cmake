# Windows: a version resource in the program and the DLL, and in the program
# its manifest: one template of packaging/windows/ configured for each file and
# compiled by the toolchain's windres. Included by CMakeLists.txt once both
# targets exist; relative paths and CMAKE_CURRENT_*_DIR are the top level's.
enable_language(RC)
# The version as Windows' four numbers, 2.01 as 2,1,0,0 (and no leading
# zero, which windres would read as octal).
set(version_numbers)
foreach(part MAJOR MINOR PATCH TWEAK)
  set(number 0)
  if(NOT "${PROJECT_VERSION_${part}}" STREQUAL "")
    math(EXPR number "${PROJECT_VERSION_${part}}")
  endif()
  list(APPEND version_numbers ${number})
endforeach()
list(JOIN version_numbers , BRENVEX_VERSION_COMMAS)
list(JOIN version_numbers . BRENVEX_VERSION_DOTS)
set(BRENVEX_RC_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/brenvex.exe.manifest)
configure_file(packaging/windows/brenvex.exe.manifest.in ${BRENVEX_RC_MANIFEST} @ONLY)
function(brenvex_add_resource target filename description)
  if(filename MATCHES "\\.exe$")
    set(BRENVEX_RC_PROGRAM 1)
    set(BRENVEX_RC_FILETYPE VFT_APP)
  else()
    set(BRENVEX_RC_PROGRAM 0)
    set(BRENVEX_RC_FILETYPE VFT_DLL)
  endif()
  set(BRENVEX_RC_FILENAME ${filename})
  set(BRENVEX_RC_DESCRIPTION ${description})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${filename}.rc)
  configure_file(packaging/windows/brenvex.rc.in ${rc} @ONLY)
  # windres reads the manifest, which no dependency scan sees.
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${BRENVEX_RC_MANIFEST})
  target_sources(${target} PRIVATE ${rc})
endfunction()
brenvex_add_resource(brenvex brenvex.exe "brenvex, the keyless file scrambler")
brenvex_add_resource(brenvex_shared brenvex.dll "brenvex key stream library")
