# The 32-bit x86 build: libqox.so and libVorbind.so from the same sources as libqox64.so and
# libVorbind64.so, with the same public headers (include/qox64/, include/Vorbind64/), installed
# under lib/i386-linux-gnu as the CMake packages qox and Vorbind and qox.pc / Vorbind.pc.
#
# Debian 12 ships i386 run-time libraries that install beside the 64-bit ones, but not development
# packages that do: the 64-bit headers serve (Poco's, X11's and Google Benchmark's are the same for
# both) and each i386 library is linked by its file name. The first generation is a 64-bit
# deliverable only.
set(QOX_32BIT ON)
set(QOX_FRAMEWORK_NAME qox)
set(QOX_VORBIND_NAME Vorbind)
# The benchmarks need packages that have no i386 build here; they are asked for explicitly.
set(QOX_BUILD_BENCHMARKS OFF CACHE BOOL "Build the benchmarks")
# GoogleTest comes from its sources (qox_i386_googletest below), which find_package(GTest) does not
# see: the tests default to ON when those sources are there.
if(PROJECT_IS_TOP_LEVEL AND EXISTS /usr/src/googletest/CMakeLists.txt)
  set(QOX_BUILD_TESTS ON CACHE BOOL "Build the tests")
endif()

# qox_i386_import(<target> <library file> [DEFINITIONS <defs...>] [LIBS <libs...>])
#   An imported shared library found by its run-time file name in lib/i386-linux-gnu.
function(qox_i386_import target file)
  cmake_parse_arguments(ARG "OPTIONAL" "" "DEFINITIONS;LIBS" ${ARGN})
  string(MAKE_C_IDENTIFIER "QOX_I386_${file}" var)
  if(ARG_OPTIONAL)
    find_library(${var} NAMES ${file})
    if(NOT ${var})
      return()
    endif()
  else()
    find_library(${var} NAMES ${file} REQUIRED)
  endif()
  add_library(${target} SHARED IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${${var}}
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINITIONS}"
    INTERFACE_LINK_LIBRARIES "${ARG_LIBS}")
endfunction()

# Poco is built with these definitions (its own package says so); _FILE_OFFSET_BITS=64 changes the
# size of off_t in 32-bit code, so a client of its headers must use them as well.
qox_i386_import(Poco::Foundation libPocoFoundation.so.80
  DEFINITIONS POCO_UNBUNDLED $<$<CONFIG:Debug>:_DEBUG> POCO_ENABLE_CPP14 POCO_ENABLE_CPP11
    POCO_OS_FAMILY_UNIX _REENTRANT _THREAD_SAFE _LARGEFILE64_SOURCE _FILE_OFFSET_BITS=64
    _XOPEN_SOURCE=500 POCO_HAVE_FD_EPOLL
  LIBS Threads::Threads ${CMAKE_DL_LIBS} rt)
# The OpenCL loader (ocl-icd): find_package(OpenCL) takes this file as its library and Debian's
# opencl-headers as its headers.
find_library(OpenCL_LIBRARY NAMES libOpenCL.so.1)
# The dialog tests' close box (X11), and Google Benchmark when the benchmarks are asked for.
qox_i386_import(X11::X11 libX11.so.6 OPTIONAL)
if(QOX_BUILD_BENCHMARKS)
  qox_i386_import(benchmark::benchmark libbenchmark.so.1.7.1 LIBS Threads::Threads)
endif()

# GoogleTest for -m32, built from the sources Debian ships (package googletest) with the flags of
# this build, sanitizers included.
macro(qox_i386_googletest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # It defines the GTest:: targets that find_package(GTest) would.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # GCC 12 sees a false overlap in one of its string functions at -m32.
  target_compile_options(gtest PRIVATE -Wno-restrict)
endmacro()

# The dialog program stays 64-bit: GTK never runs inside the client's process, and the protocol on
# its standard input does not depend on the client's width. The 32-bit libVorbind.so looks for it
# as libVorbind64.so does (VORBIND_DIALOG, else libexec/ relative to the library's real location,
# else next to the library as in a build tree), so the build puts a 64-bit vorbind-dialog next to
# libVorbind.so and installs it in libexec/, the one program of both widths. It is the file named by
# QOX_DIALOG_PROGRAM (for example the one the 64-bit build installed), or else it is built from this
# tree with the host's 64-bit compiler as a nested project.
function(qox_i386_dialog_program libraryTarget)
  set(QOX_DIALOG_PROGRAM "" CACHE FILEPATH
    "A 64-bit vorbind-dialog for the 32-bit libVorbind.so (default: built from this tree)")
  set(program ${CMAKE_CURRENT_BINARY_DIR}/vorbind-dialog)
  if(QOX_DIALOG_PROGRAM)
    # Checked on every build (a file-level rule would clash with the imported program's location).
    add_custom_target(vorbind_dialog_x86_64
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QOX_DIALOG_PROGRAM} ${program}
      BYPRODUCTS ${program} VERBATIM)
  else()
    include(ExternalProject)
    ExternalProject_Add(vorbind_dialog_x86_64
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${CMAKE_BINARY_DIR}/vorbind-dialog-x86_64
      CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DQOX_BUILD_TESTS=OFF -DQOX_BUILD_BENCHMARKS=OFF
        -DQOX_BUILD_EXAMPLES=OFF
      BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target vorbind-dialog
      INSTALL_COMMAND ${CMAKE_COMMAND} -E copy <BINARY_DIR>/vorbind/vorbind-dialog ${program}
      BUILD_ALWAYS ON
      BUILD_BYPRODUCTS ${program})
  endif()
  add_executable(vorbind-dialog IMPORTED GLOBAL)
  set_target_properties(vorbind-dialog PROPERTIES IMPORTED_LOCATION ${program})
  add_dependencies(${libraryTarget} vorbind_dialog_x86_64)
  install(PROGRAMS ${program} DESTINATION ${CMAKE_INSTALL_LIBEXECDIR} COMPONENT runtime)
endfunction()
