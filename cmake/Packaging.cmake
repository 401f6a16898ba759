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

# Debian packages: the runtime library, its -dev package, the tool and,
# where the Python module is built, python3-vyrbinlog.
# Built from a release tree by the `package` (amd64, /usr) and
# `package-armhf` (device, /opt/tessik_app) presets; see docs/building.md.
set(VYRBINLOG_PACKAGE_CONTACT "vyrbinlog maintainers <maintainers@vyrbinlog.org>"
  CACHE STRING "Maintainer of the Debian packages: name <address>")
set(CPACK_PACKAGE_NAME vyrbinlog)
set(CPACK_PACKAGE_VENDOR "The vyrbinlog authors")
set(CPACK_PACKAGE_CONTACT "${VYRBINLOG_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Each package's description below starts with its own synopsis line; a
# shared summary would be put in front of all three.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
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
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_VYRBINLOG_DEBIAN_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://vyrbinlog.org/)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Binaries are stripped while CPack stages them (the debug symbols are left
# out, not split off into -dbgsym packages).
set(CPACK_VYRBINLOG_STRIP ${CMAKE_STRIP})
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()

# Copyright, changelog, compressed man pages and stripping while CPack stages;
# the Multi-Arch field goes in after.
set(CPACK_VYRBINLOG_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(CPACK_PRE_BUILD_SCRIPTS ${CPACK_VYRBINLOG_DEBIAN_DIR}/stage_docs.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CPACK_VYRBINLOG_DEBIAN_DIR}/set_multiarch.cmake)
# Multi-Arch: same needs the architecture in the library's path, which the
# multiarch directory under /usr gives; the device's /opt/tessik_app/lib has
# none (and the device runs one architecture).
if(CMAKE_INSTALL_LIBDIR MATCHES "/")
  set(CPACK_VYRBINLOG_MULTIARCH_SAME libvyrbinlog1 libvyrbinlog-dev)
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvyrbinlog1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.34)")
# shlibs, symbols and the ldconfig trigger describe a library in the
# loader's default directories; one under /opt is found by RUNPATH alone.
if(VYRBINLOG_PACKAGE_PREFIX STREQUAL "/usr")
  set(_d ${CPACK_VYRBINLOG_DEBIAN_DIR}/libvyrbinlog1)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${_d}/shlibs ${_d}/symbols ${_d}/triggers)
endif()
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION [=[append-only binary log for application processes
libvyrbinlog gives a process one binary, append-only log file. Any thread
appends typed records (a type number, description bytes and a payload);
each record is stamped with the monotonic and the wall-clock time in
milliseconds and handed to the kernel in a single write before the call
returns, so a crash of the process loses nothing it logged.
.
The C interface has four functions and the library needs only libc. This
package holds the shared library.]=])

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvyrbinlog-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libvyrbinlog1 (= ${CPACK_VYRBINLOG_DEBIAN_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION [=[append-only binary log for application processes - development files
libvyrbinlog gives a process one binary, append-only log file that any
thread appends typed, time-stamped records to.
.
This package holds what is needed to build programs against the library:
the headers vyrbinlog.h, vyrbinlog/binlog_format.h (the on-disk record
format) and vyrbinlog/rotate.h (rotation of the log file by size), the CMake
package (find_package(vyrbinlog)) and the pkg-config file.]=])

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vyrbinlog-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
# The decompressors the tool was built with (tools/CMakeLists.txt), as the
# packages' shlibs name them.
if(VYRBINLOG_TOOL_GZIP)
  string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", zlib1g (>= 1:1.2.3.3.dfsg-1)")
endif()
if(VYRBINLOG_TOOL_ZSTD)
  string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", libzstd1 (>= 1.5.2)")
endif()
if(VYRBINLOG_TOOL_XZ)
  string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", liblzma5 (>= 5.1.1alpha+20120614)")
endif()
if(VYRBINLOG_TOOL_BZIP2)
  string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", libbz2-1.0")
endif()
# The completion needs nothing from bash-completion, but only bash-completion
# loads files from share/bash-completion/completions (on the first TAB).
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION [=[read, check and follow vyrbinlog binary log files
The vyrbinlog tool decodes the binary log files written by libvyrbinlog:
it dumps records as text or JSON (from several files, merged by time),
follows a growing file as tail -f does, with cursor files for log
shippers, checks files for damage and prints statistics by record type.
.
This package holds the tool, its manual page and its bash completion.]=])

# The Python module, when it is built: not in the device's cross build,
# which has no Python for armhf (python/CMakeLists.txt leaves it out there).
# The extension is built for one Python version (its file name says which),
# so the package depends on that version as Debian's extensions do.
if(TARGET vyrbinlog_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
  get_target_property(_ext vyrbinlog_python SUFFIX)
  if(NOT _ext MATCHES "^\\.cpython-3([0-9]+)-")
    message(FATAL_ERROR "The Python module's file name ${_ext} does not tell its Python version")
  endif()
  math(EXPR _next "${CMAKE_MATCH_1} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vyrbinlog)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= 3.${CMAKE_MATCH_1}~), python3 (<< 3.${_next}), python3-numpy, python3-pandas")
  # libc6, libstdc++6, libgcc-s1 and the decompressors' libraries as the
  # extension needs them
  # (dpkg-shlibdeps, from dpkg-dev).
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
  # Only the pictures (vyrbinlog.plot, python3 -m vyrbinlog timeline) need it.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS python3-matplotlib)
  # Only loading into ClickHouse (python3 -m vyrbinlog load) needs it.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS python3-clickhouse-driver)
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION [=[read vyrbinlog binary log files from Python
The Python module vyrbinlog reads the binary log files written by
libvyrbinlog with the same reader as the vyrbinlog tool: records, damaged
regions and boots, as Python objects or pandas DataFrames, one file, a
rotated set or several files merged by time, with payload fields decoded by
a type schema.
.
With python3-matplotlib, vyrbinlog.plot and the command python3 -m
vyrbinlog timeline draw a log as a picture (PNG or SVG): records by type
over wall-clock time, boots, clock jumps and damaged regions.
.
With python3-clickhouse-driver, python3 -m vyrbinlog load loads a device's
files into ClickHouse tables made by vyrbinlog schema --clickhouse.]=])
endif()
include(CPack)
