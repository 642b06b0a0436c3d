# Compile flags shared by every target of the project.
#
# Floating point is part of the library's contract: every summation order is
# fixed, so the compiler must never contract a*b+c into a fused multiply-add
# on its own, and value-changing math optimisations are never enabled. The
# library is built for the x86-64 baseline; wider instruction sets are enabled
# per function with target attributes and chosen at run time.
add_library(lumora_flags INTERFACE)
target_compile_options(lumora_flags INTERFACE
  -ffp-contract=off
  -fno-fast-math
  -Wall -Wextra -Wpedantic -Wno-psabi
  $<$<BOOL:${LUMORA_WERROR}>:-Werror>
  $<$<COMPILE_LANGUAGE:CXX>:-fvisibility=hidden -fvisibility-inlines-hidden>
  $<$<COMPILE_LANGUAGE:C>:-fvisibility=hidden>
)
if(LUMORA_TSAN)
  target_compile_options(lumora_flags INTERFACE -fsanitize=thread -g -O1)
  target_link_options(lumora_flags INTERFACE -fsanitize=thread)
  target_compile_definitions(lumora_flags INTERFACE LUMORA_TSAN=1)
endif()
if(LUMORA_ASAN)
  # Every finding ends the process, whatever the runtime options say.
  target_compile_options(lumora_flags INTERFACE -fsanitize=address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
  target_link_options(lumora_flags INTERFACE -fsanitize=address,undefined)
endif()

# lumora_component(<name> [DEPS ...])
# Defines lumora_<name> from the .cpp files of the calling src/ folder: a static
# library, or an interface library while the folder has headers only.
function(lumora_component name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(lumora_${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(lumora_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(lumora_${name} ${scope}
    ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(lumora_${name} ${scope} lumora_flags ${ARG_DEPS})
endfunction()
