# Install rules for consumers (CMake package, pkg-config) and the Debian
# packages built with `cpack -G DEB` from a build tree.
include(CMakePackageConfigHelpers)

set(VYRBINLOG_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vyrbinlog)
install(EXPORT vyrbinlogTargets NAMESPACE vyrbinlog:: DESTINATION ${VYRBINLOG_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/vyrbinlogConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vyrbinlogConfig.cmake INSTALL_DESTINATION ${VYRBINLOG_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vyrbinlogConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vyrbinlogConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/vyrbinlogConfigVersion.cmake
  DESTINATION ${VYRBINLOG_CMAKE_DIR} COMPONENT dev)

# The .pc file finds the prefix from its own place, so the tree can move.
set(_pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH VYRBINLOG_PC_PREFIX_FROM_PCDIR /${_pcdir} /)
string(REGEX REPLACE "/$" "" VYRBINLOG_PC_PREFIX_FROM_PCDIR "${VYRBINLOG_PC_PREFIX_FROM_PCDIR}")
configure_file(cmake/vyrbinlog.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vyrbinlog.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vyrbinlog.pc DESTINATION ${_pcdir} COMPONENT dev)

# Debian packages: the runtime library, its -dev package and the tool.
set(CPACK_PACKAGE_NAME vyrbinlog)
set(CPACK_PACKAGE_VENDOR "tessik")
set(CPACK_PACKAGE_CONTACT "vyrbinlog maintainers <vyrbinlog@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Packages install under /usr unless a prefix was chosen (the device build
# uses /opt/tessik_app).
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(_pkg_prefix /usr)
else()
  set(_pkg_prefix ${CMAKE_INSTALL_PREFIX})
endif()
set(VYRBINLOG_PACKAGE_PREFIX ${_pkg_prefix} CACHE PATH "Install prefix inside the Debian packages")
set(CPACK_PACKAGING_INSTALL_PREFIX ${VYRBINLOG_PACKAGE_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvyrbinlog1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.34)")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Append-only binary log for application processes (shared library)")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvyrbinlog-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libvyrbinlog1 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "Append-only binary log: headers, CMake package and pkg-config file")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vyrbinlog-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "vyrbinlog command-line tool: dump, check and stats of binary logs")
include(CPack)
