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

# The C runtime's sqrtf is called for negative and NaN operands when errno
# is to be set, and returns a NaN of the other sign than the processor's
# sqrtss (which glibc returns): without errno, every sqrt is the
# instruction, as on Linux. No value changes otherwise.
target_compile_options(lumora_flags INTERFACE -fno-math-errno)

# Header-only libraries from Debian's host tree: Boost (its containers) and
# the FlatBuffers runtime of the Arrow IPC reader. Debian has no MinGW build
# of either, and their headers serve any target. Only their own folders are
# put on the include path (never /usr/include itself, whose C headers are the
# host's), through links in the build folder.
function(lumora_host_headers folder probe out_var)
  find_path(found_${folder} ${folder}/${probe}
    PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT found_${folder})
    message(FATAL_ERROR "${folder} headers not found in /usr/include")
  endif()
  set(dir ${PROJECT_BINARY_DIR}/host-headers/${folder})
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${found_${folder}}/${folder} ${dir}/${folder} SYMBOLIC)
  set(${out_var} ${dir} PARENT_SCOPE)
endfunction()

if(NOT TARGET Boost::headers)
  lumora_host_headers(boost version.hpp boost_dir)  # libboost1.81-dev
  add_library(Boost::headers INTERFACE IMPORTED)
  target_include_directories(Boost::headers SYSTEM INTERFACE ${boost_dir})
endif()
lumora_host_headers(flatbuffers flatbuffers.h flatbuffers_dir)  # libflatbuffers-dev
set(FLATBUFFERS_INCLUDE_DIR ${flatbuffers_dir} CACHE PATH "FlatBuffers headers" FORCE)
set(LUMORA_FLATBUFFERS_INCLUDE ${flatbuffers_dir} CACHE PATH "FlatBuffers headers" FORCE)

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
