# Run by CPack (CPACK_POST_BUILD_SCRIPTS) on the finished packages. CPack's
# DEB generator has no Multi-Arch field, so the packages named in
# CPACK_VYRBINLOG_MULTIARCH_SAME are unpacked, given "Multi-Arch: same" and
# built again with dpkg-deb.

find_program(_dpkg_deb dpkg-deb REQUIRED)

foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND ${_dpkg_deb} --field ${_deb} Package
    OUTPUT_VARIABLE _name OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT _name IN_LIST CPACK_VYRBINLOG_MULTIARCH_SAME)
    continue()
  endif()
  set(_tree ${CPACK_TOPLEVEL_DIRECTORY}/multiarch/${_name})
  file(REMOVE_RECURSE ${_tree})
  file(MAKE_DIRECTORY ${_tree})
  execute_process(COMMAND ${_dpkg_deb} --raw-extract ${_deb} ${_tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${_tree}/DEBIAN/control _control)
  string(STRIP "${_control}" _control)
  file(WRITE ${_tree}/DEBIAN/control "${_control}\nMulti-Arch: same\n")
  execute_process(COMMAND ${_dpkg_deb} --root-owner-group --build ${_tree} ${_deb}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endforeach()
