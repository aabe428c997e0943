# One helper declares every library of the project, one every test.

set(QOX_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
# Public headers are mirrored here as <package>/<header> so that in-tree code includes them
# exactly as an installed client does.
set(QOX_BUILD_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include)

# qox_add_library(<name>
#   SOURCES <files...>            sources of the library
#   PUBLIC_HEADERS <files...>     installed under include/<name>/
#   PUBLIC_LIBS / PRIVATE_LIBS    link dependencies
#   FIND_DEPENDENCIES <lines...>  find_dependency() arguments for the installed package, one per item
#   PKG_REQUIRES <text>           Requires.private of the pkg-config file
#   PKG_LIBS <text>               Libs.private of the pkg-config file
#   TREE_NAME <name>              the 64-bit name when this is the 32-bit build of a library: its
#                                 headers stay under include/<name>/, and the tree links it as
#                                 <name> and <name>_internal
#   EXPORT_NAMESPACES <ns...>)    namespaces of the exported interface: a version script keeps every
#                                 other default-visibility symbol (template instances of the standard
#                                 library or of a vendor header) out of the dynamic symbol table
#
# Builds <name> (shared, alias <name>::<name>) and <name>_internal (static, same objects), which
# tests use to reach the hidden internal classes.
function(qox_add_library name)
  cmake_parse_arguments(ARG "" "PKG_REQUIRES;PKG_LIBS;TREE_NAME"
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
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${QOX_BUILD_INCLUDE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
  if(ARG_EXPORT_NAMESPACES)
    set(patterns "")
    foreach(ns IN LISTS ARG_EXPORT_NAMESPACES)
      string(APPEND patterns "      ${ns}::*;\n      \"typeinfo for ${ns}::*\";\n"
        "      \"typeinfo name for ${ns}::*\";\n      \"vtable for ${ns}::*\";\n")
    endforeach()
    set(versionScript ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
    file(WRITE ${versionScript}
      "{\n  global:\n    extern \"C++\" {\n${patterns}    };\n  local: *;\n};\n")
    target_link_options(${name} PRIVATE -Wl,--version-script=${versionScript})
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${versionScript})
  endif()

  add_library(${name}_internal STATIC $<TARGET_OBJECTS:${name}_objects>)
  target_include_directories(${name}_internal PUBLIC ${QOX_BUILD_INCLUDE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_internal PUBLIC ${ARG_PUBLIC_LIBS} ${ARG_PRIVATE_LIBS})
  if(ARG_TREE_NAME AND NOT ARG_TREE_NAME STREQUAL name)
    add_library(${ARG_TREE_NAME} ALIAS ${name})
    add_library(${ARG_TREE_NAME}_internal ALIAS ${name}_internal)
  endif()

  install(TARGETS ${name} EXPORT ${name}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${ARG_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${headerDir})
  install(EXPORT ${name}Targets NAMESPACE ${name}::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name})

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
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name})

  set(PKG_REQUIRES ${ARG_PKG_REQUIRES})
  set(PKG_LIBS ${ARG_PKG_LIBS})
  # lib/pkgconfig is two levels below the prefix, lib/i386-linux-gnu/pkgconfig three.
  file(RELATIVE_PATH PKG_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" PKG_PREFIX_FROM_PCDIR "${PKG_PREFIX_FROM_PCDIR}")
  configure_file(${QOX_CMAKE_DIR}/package.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# qox_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [SERIAL])
#
# A GoogleTest executable whose cases CTest runs one process each. LABELS "concurrency" marks the
# tests that the ThreadSanitizer run repeats; SERIAL keeps cases that share files or the display
# from running at the same time as each other.
function(qox_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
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
  if(ARG_SERIAL)
    list(APPEND props RESOURCE_LOCK ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
endfunction()
