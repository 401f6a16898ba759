# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged files of each
# package before it is archived: what Debian asks of every binary package
# but a plain `cmake --install` should not put down.
#   - /usr/share/doc/PACKAGE/copyright and changelog.Debian.gz, also in
#     packages that install under /opt: dpkg and lintian look for them there;
#   - binaries stripped as Debian strips them;
#   - man pages compressed with gzip -9n (no name or time stamp, so the
#     files are the same on every build and architecture).

find_program(_gzip gzip REQUIRED)

function(gzip_file src dst)
  execute_process(COMMAND ${_gzip} -9nc ${src} OUTPUT_FILE ${dst} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${src}: ${rc}")
  endif()
endfunction()

# As Debian's dh_strip does: no symbol tables, debug data or compiler
# notes; the dynamic symbols stay.
function(strip_elf file)
  file(READ ${file} magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    return()
  endif()
  set(args --remove-section=.comment --remove-section=.note)
  if(file MATCHES "\\.so[.0-9]*$")
    list(APPEND args --strip-unneeded)
  endif()
  execute_process(COMMAND ${CPACK_VYRBINLOG_STRIP} ${args} ${file} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

set(_changelog ${CPACK_TOPLEVEL_DIRECTORY}/changelog.Debian)
configure_file(${CPACK_VYRBINLOG_DEBIAN_DIR}/changelog.in ${_changelog} @ONLY)

foreach(_component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${_component} _upper)
  set(_root ${CPACK_TEMPORARY_DIRECTORY}/${_component})
  set(_doc ${_root}/usr/share/doc/${CPACK_DEBIAN_${_upper}_PACKAGE_NAME})
  file(MAKE_DIRECTORY ${_doc})
  file(COPY_FILE ${CPACK_VYRBINLOG_DEBIAN_DIR}/copyright ${_doc}/copyright)
  gzip_file(${_changelog} ${_doc}/changelog.Debian.gz)

  file(GLOB_RECURSE _files ${_root}/*)
  foreach(_file IN LISTS _files)
    if(_file MATCHES "/man/man[1-9]/[^/]+\\.[1-9]$")
      gzip_file(${_file} ${_file}.gz)
      file(REMOVE ${_file})
    elseif(NOT IS_SYMLINK ${_file})
      strip_elf(${_file})
    endif()
  endforeach()
endforeach()
