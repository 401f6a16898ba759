# Run at the end of `cmake --install` (and by the test install_note with
# cmake -P): the dynamic loader finds a library in /usr/local/lib only
# through its cache, so a program linked with the freshly installed library
# does not start until ldconfig has run. A staged install (DESTDIR, as the
# packages are made) or any other prefix gets no note: the packages run
# ldconfig through their trigger, and other prefixes need -Wl,-rpath or
# LD_LIBRARY_PATH (README.md, "Linking a program").
if(NOT DEFINED VYRBINLOG_LIBDIR)
  set(VYRBINLOG_LIBDIR lib)
endif()
string(REGEX REPLACE "/+$" "" _prefix "${CMAKE_INSTALL_PREFIX}")
if(_prefix STREQUAL "/usr/local" AND "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "libvyrbinlog is in /usr/local/${VYRBINLOG_LIBDIR}: run ldconfig as root (or with sudo) "
                 "before starting a program linked with it, or it stops with "
                 "'libvyrbinlog.so.1: cannot open shared object file'")
endif()
