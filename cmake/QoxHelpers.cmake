# One helper declares every library of the project, one every test.

set(QOX_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
# Where the dialog program is installed, relative to the libraries that start it (from their real
# location): "../libexec" for the usual layout.
file(RELATIVE_PATH QOX_DIALOG_FROM_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR} ${CMAKE_INSTALL_FULL_LIBEXECDIR})
# Public headers are mirrored here as <package>/<header> so that in-tree code includes them
# exactly as an installed client does.
set(QOX_BUILD_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include)

# qox_add_library(<name>
#   SOURCES <files...>            sources of the library
#   PUBLIC_HEADERS <files...>     installed under include/<name>/
#   PUBLIC_LIBS / PRIVATE_LIBS    link dependencies
#   FIND_DEPENDENCIES <lines...>  find_dependency() arguments for the installed package, one per item
#   PKG_REQUIRES <text>           Requires.private of the pkg-config file (Libs.private is derived
#                                 from the link dependencies that are not projects of this tree)
#   TREE_NAME <name>              the 64-bit name when this is the 32-bit build of a library: its
#                                 headers stay under include/<name>/, and the tree links it as
#                                 <name>, <name>::<name> and <name>_internal
#   EXPORT_NAMESPACES <ns...>)    namespaces of the exported interface: a version script keeps every
#                                 other default-visibility symbol (template instances of the standard
#                                 library or of a vendor header) out of the dynamic symbol table
#
# Builds <name> (shared, alias <name>::<name>) and <name>_internal (static, same objects), which
# tests use to reach the hidden internal classes.
function(qox_add_library name)
  cmake_parse_arguments(ARG "" "PKG_REQUIRES;TREE_NAME"
    "SOURCES;PUBLIC_HEADERS;PUBLIC_LIBS;PRIVATE_LIBS;FIND_DEPENDENCIES;EXPORT_NAMESPACES" ${ARGN})
  set(headerDir ${name})
  if(ARG_TREE_NAME)
    set(headerDir ${ARG_TREE_NAME})
  endif()

  foreach(header IN LISTS ARG_PUBLIC_HEADERS)
    get_filename_component(headerName ${header} NAME)
    configure_file(${header} ${QOX_BUILD_INCLUDE_DIR}/${headerDir}/${headerName} COPYONLY)
  endforeach()

  add_library(${name}_objects OBJECT ${ARG_SOURCES})
  set_target_properties(${name}_objects PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name}_objects
    PUBLIC ${QOX_BUILD_INCLUDE_DIR}
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_objects PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  target_compile_options(${name}_objects PRIVATE -Werror)

  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objects>)
  add_library(${name}::${name} ALIAS ${name})
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    BUILD_RPATH_USE_ORIGIN ON
    INSTALL_RPATH "$ORIGIN")
  # The installed include directory comes from INCLUDES DESTINATION below, once.
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${QOX_BUILD_INCLUDE_DIR}>)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  # Under clang's sanitizers and libFuzzer a shared library leaves their run time to the executable.
  if(NOT (QOX_BUILD_FUZZERS OR (QOX_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  if(ARG_EXPORT_NAMESPACES)
    set(patterns "")
    foreach(ns IN LISTS ARG_EXPORT_NAMESPACES)
      # ld matches a quoted name literally, so the type information patterns are globs, with `?` for
      # the spaces of the demangled names.
      string(APPEND patterns "      ${ns}::*;\n      typeinfo?for?${ns}::*;\n"
        "      typeinfo?name?for?${ns}::*;\n      vtable?for?${ns}::*;\n")
    endforeach()
    set(versionScript ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
    file(WRITE ${versionScript}
      "{\n  global:\n    extern \"C++\" {\n${patterns}    };\n  local: *;\n};\n")
    target_link_options(${name} PRIVATE -Wl,--version-script=${versionScript})
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${versionScript})
  endif()

  # Built only when something links it (the tests, the benchmarks, the first generation's demo).
  add_library(${name}_internal STATIC EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${name}_objects>)
  target_include_directories(${name}_internal PUBLIC ${QOX_BUILD_INCLUDE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_internal PUBLIC ${ARG_PUBLIC_LIBS} ${ARG_PRIVATE_LIBS})
  if(ARG_TREE_NAME AND NOT ARG_TREE_NAME STREQUAL name)
    add_library(${ARG_TREE_NAME} ALIAS ${name})
    add_library(${ARG_TREE_NAME}::${ARG_TREE_NAME} ALIAS ${name})
    add_library(${ARG_TREE_NAME}_internal ALIAS ${name}_internal)
  endif()

  # Install components, one Debian package each (cmake/QoxPackaging.cmake): "runtime" holds what a
  # program needs to run (the versioned library), "dev" what a client needs to build (the
  # unversioned link, headers, CMake package, pkg-config file).
  install(TARGETS ${name} EXPORT ${name}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${ARG_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${headerDir} COMPONENT dev)
  install(EXPORT ${name}Targets NAMESPACE ${name}::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name} COMPONENT dev)

  set(PACKAGE_NAME ${name})
  set(PACKAGE_FIND_DEPENDENCIES "")
  foreach(dep IN LISTS ARG_FIND_DEPENDENCIES)
    string(APPEND PACKAGE_FIND_DEPENDENCIES "find_dependency(${dep})\n")
  endforeach()
  include(CMakePackageConfigHelpers)
  configure_package_config_file(${QOX_CMAKE_DIR}/PackageConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name} COMPONENT dev)

  set(PKG_REQUIRES ${ARG_PKG_REQUIRES})
  qox_pkg_config_libs(PKG_LIBS ${ARG_PUBLIC_LIBS} ${ARG_PRIVATE_LIBS})
  # lib/pkgconfig is two levels below the prefix, lib/i386-linux-gnu/pkgconfig three.
  file(RELATIVE_PATH PKG_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" PKG_PREFIX_FROM_PCDIR "${PKG_PREFIX_FROM_PCDIR}")
  configure_file(${QOX_CMAKE_DIR}/package.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()

# qox_pkg_config_libs(<out> <link items...>)
#
# The linker flags that a static link against a library with these link dependencies needs, as
# pkg-config's Libs.private: imported targets give their library file (and, walked in turn, their own
# interface dependencies), plain names become -l<name>, flags stay as they are. Targets built in this
# tree are left out: they are pkg-config packages of their own (Requires.private).
function(qox_pkg_config_libs out)
  set(flags "")
  set(seen "")
  set(pending ${ARGN})
  string(TOUPPER "${CMAKE_BUILD_TYPE}" buildType)
  while(pending)
    list(POP_FRONT pending item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item STREQUAL "" OR item MATCHES "^\\$<" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(TARGET ${item})
      get_target_property(aliased ${item} ALIASED_TARGET)
      if(aliased)
        set(item ${aliased})
      endif()
      get_target_property(imported ${item} IMPORTED)
      if(NOT imported)
        continue()
      endif()
      set(location "")
      get_target_property(configurations ${item} IMPORTED_CONFIGURATIONS)
      foreach(suffix IN ITEMS _${buildType} "" _RELEASE _NONE _NOCONFIG)
        get_target_property(location ${item} IMPORTED_LOCATION${suffix})
        if(location)
          break()
        endif()
      endforeach()
      if(NOT location AND configurations)
        list(GET configurations 0 first)
        get_target_property(location ${item} IMPORTED_LOCATION_${first})
      endif()
      if(location)
        list(APPEND pending ${location})
      endif()
      get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
      if(interface)
        list(APPEND pending ${interface})
      endif()
    elseif(item MATCHES "^-")
      list(APPEND flags ${item})
    elseif(IS_ABSOLUTE "${item}")
      get_filename_component(file ${item} NAME)
      if(file MATCHES "^lib(.+)\\.(so|a)(\\..*)?$")
        # -l<name> needs the development link lib<name>.so; a run-time file alone (the i386
        # libraries here) is named as it is.
        set(libName ${CMAKE_MATCH_1})
        get_filename_component(dir ${item} DIRECTORY)
        if(EXISTS ${dir}/lib${libName}.so OR EXISTS ${dir}/lib${libName}.a)
          list(APPEND flags -l${libName})
        else()
          list(APPEND flags -l:${file})
        endif()
      else()
        list(APPEND flags ${item})
      endif()
    else()
      list(APPEND flags -l${item})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES flags)
  list(JOIN flags " " text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# qox_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [ENVIRONMENT <NAME=value...>]
#               [SERIAL] [RESOURCE_LOCK <lock>])
#
# A GoogleTest executable whose cases CTest runs one process each. LABELS "concurrency" marks the
# tests that the ThreadSanitizer run repeats; SERIAL keeps cases that share files or the display
# from running at the same time as each other; RESOURCE_LOCK does the same across the suites that
# name one lock.
function(qox_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT;RESOURCE_LOCK" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  set(locks ${ARG_RESOURCE_LOCK})
  if(ARG_SERIAL)
    list(APPEND locks ${name})
  endif()
  if(locks)
    list(APPEND props RESOURCE_LOCK "${locks}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
endfunction()
