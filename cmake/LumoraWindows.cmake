# The Windows build (MinGW-w64, see mingw-w64-x86_64.cmake): what differs
# from the Linux build is gathered here and in src/platform/windows.cpp.

# DLLs beside the programs that load them, as Windows finds them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

# The library's own objects define the exports, and the tests link those
# objects directly: in both the header's declarations are the exporting ones,
# not imports from the DLL. Hosts of the DLL see imports.
target_compile_definitions(lumora_flags INTERFACE LUMORA_BUILDING_LIBRARY=1)

# Windows 10 API level (WaitOnAddress needs Windows 8).
target_compile_definitions(lumora_flags INTERFACE _WIN32_WINNT=0x0A00)

# 64-bit Windows aligns the stack to 16 bytes only, and GCC does not realign
# it for the 32- and 64-byte vector spills of the AVX2 and AVX-512 kernels;
# the assembler writes every aligned vector move as an unaligned one, which
# costs nothing on aligned data.
target_compile_options(lumora_flags INTERFACE -Wa,-muse-unaligned-vector-move)

# Boost is used for its header-only containers; Debian has no MinGW build of
# it, and its headers serve any target. Only the boost/ folder is put on the
# include path (never /usr/include itself, whose C headers are the host's).
if(NOT TARGET Boost::headers)
  find_path(LUMORA_BOOST_HOST_INCLUDE boost/version.hpp
    PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT LUMORA_BOOST_HOST_INCLUDE)
    message(FATAL_ERROR "Boost headers not found (Debian package libboost1.81-dev)")
  endif()
  set(boost_dir ${PROJECT_BINARY_DIR}/boost-headers)
  file(MAKE_DIRECTORY ${boost_dir})
  file(CREATE_LINK ${LUMORA_BOOST_HOST_INCLUDE}/boost ${boost_dir}/boost SYMBOLIC)
  add_library(Boost::headers INTERFACE IMPORTED)
  target_include_directories(Boost::headers SYSTEM INTERFACE ${boost_dir})
endif()

# GoogleTest built with the cross compiler from Debian's source package.
macro(lumora_windows_googletest)
  set(LUMORA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  if(NOT EXISTS ${LUMORA_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${LUMORA_GTEST_SOURCE} "
                        "(Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${LUMORA_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endmacro()
