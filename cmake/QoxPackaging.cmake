# Debian packages from the install rules, the usual split of a C++ library:
#
#   libqox1      the shared libraries (libqox64, libVorbind64, libQOX_x64_dbg) and vorbind-dialog;
#                Depends computed from what they link (dpkg-shlibdeps), the optional libraries that
#                the framework loads by name (SQLite, OpenCL) as Recommends
#   libqox-dev   headers, the unversioned links, the CMake packages, the pkg-config files and the
#                example configuration; Depends on libqox1 of the same version and on what the
#                installed headers and packages need (Poco for find_dependency, the OpenCL headers)
#
# Built from a tree configured for the system's layout, so that the libraries land in the multiarch
# folder (GNUInstallDirs gives lib/<multiarch> for the prefix /usr on Debian):
#
#   cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DQOX_BUILD_TESTS=OFF
#   cmake --build build-deb && (cd build-deb && cpack -G DEB)
#
# A tree configured for another prefix keeps its plain lib/ layout for `cmake --install --prefix`,
# and cpack -G DEB refuses it rather than build packages that put libraries outside the multiarch
# folder. dpkg-shlibdeps comes with dpkg-dev.

set(QOX_PACKAGE_CONTACT "qox maintainers <maintainers@qox.invalid>" CACHE STRING
  "Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME qox)
set(CPACK_PACKAGE_VENDOR qox)
set(CPACK_PACKAGE_CONTACT "${QOX_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(qoxDebianVersion ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libqox${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "qox C++ application framework - shared libraries
libqox64 (per-thread start and stop driven by an XML configuration, a garbage
collector for smart pointers, call-stack traces, exceptions with an error log
and an error dialog, SQLite and OpenCL layers), libVorbind64 with its dialog
program vorbind-dialog, and the first generation libQOX_x64_dbg.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# The libraries that link each other (libqox64 links libVorbind64) are found through their $ORIGIN
# run path inside the package being built, and so add no dependency.
# A shlibs file and the ldconfig trigger, as for any library package.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Loaded by name at run time (dlopen), so dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "libsqlite3-0, ocl-icd-libopencl1 | libopencl1")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqox-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "qox C++ application framework - development files
Headers, CMake packages (find_package(qox64), Vorbind64, QOX_x64_dbg),
pkg-config files and a commented example configuration.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${qoxDebianVersion}), libpoco-dev, opencl-c-headers")
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "pkg-config")

# Debian's layout, or no Debian packages: checked when cpack runs, so that a plain configure (and its
# `cmake --install --prefix <dir>` into <dir>/lib) is not disturbed.
set(QOX_DEB_LAYOUT_OK OFF)
if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_LIBDIR STREQUAL "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  set(QOX_DEB_LAYOUT_OK ON)
endif()
set(qoxPackagingCheck ${CMAKE_BINARY_DIR}/QoxPackagingCheck.cmake)
file(WRITE ${qoxPackagingCheck}
  "if(CPACK_GENERATOR STREQUAL \"DEB\" AND NOT \"${QOX_DEB_LAYOUT_OK}\" STREQUAL \"ON\")\n"
  "  message(FATAL_ERROR \"Debian packages need the multiarch library folder: configure with \"\n"
  "    \"-DCMAKE_INSTALL_PREFIX=/usr (libraries now go to ${CMAKE_INSTALL_LIBDIR})\")\n"
  "endif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${qoxPackagingCheck})

include(CPack)
