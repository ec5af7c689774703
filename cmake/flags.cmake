# Compile and link options of this project's own targets; a parent project gets only what linking
# the library needs.

# Code generation that every target shares.
add_library(gronfel_flags INTERFACE)
# Scaling and the time axis are two separate roundings; a fused multiply-add would change output bytes.
target_compile_options(gronfel_flags INTERFACE -ffp-contract=off)
if(GRONFEL_SANITIZE)
  target_compile_options(gronfel_flags INTERFACE -fsanitize=address,undefined
                         -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(gronfel_flags INTERFACE -fsanitize=address,undefined)
else()
  # Checked string and memory calls in optimised builds; the sanitizers check them their own way.
  target_compile_definitions(gronfel_flags
                             INTERFACE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()
# Emscripten leaves exceptions out unless asked; every failure of the library is one.
if(EMSCRIPTEN)
  # 128-bit SIMD with the SSE2 intrinsics on top, so that the table's fast field is compiled in.
  target_compile_options(gronfel_flags INTERFACE -fexceptions -msimd128 -msse2)
  target_link_options(gronfel_flags INTERFACE -fexceptions)
endif()
# Directory scope, not the interface target: through the static library that would reach a parent's
# programs too. The sanitizers' link options do have to reach them.
if(NOT EMSCRIPTEN)
  add_link_options(LINKER:-z,relro,-z,now)
endif()

# The warnings alone, for a target that must not get the shared code generation.
add_library(gronfel_warning_flags INTERFACE)
target_compile_options(gronfel_warning_flags INTERFACE -Wall -Wextra -Wpedantic
                       $<$<BOOL:${GRONFEL_WERROR}>:-Werror>)

# Every target links the warnings, and through them the shared code generation.
add_library(gronfel_warnings INTERFACE)
target_link_libraries(gronfel_warnings INTERFACE gronfel_warning_flags gronfel_flags)

# The library's objects: hidden visibility, so that only the public classes are seen from a shared
# build; the public headers by their installed names, the internal ones from src/.
function(gronfel_object_properties target)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include
                                       PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_link_libraries(${target} PRIVATE gronfel_warnings PUBLIC Threads::Threads)
endfunction()

# The static and the shared library differ only in kind; both are made of the same objects and
# give a consumer the public include folder alone.
function(gronfel_library_properties target)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME gronfel EXPORT_NAME gronfel)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                              $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${target} PUBLIC cxx_std_20)
  # The sanitizers' link options reach the programs that link the library.
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:gronfel_warnings>)
  # The table is written on several threads.
  target_link_libraries(${target} PUBLIC Threads::Threads)
endfunction()

# The fallbacks for a system or standard library without what the Linux build uses, for every
# target, so that the tests see the library's internal headers as the library does.
if(GRONFEL_PORTABLE)
  target_compile_definitions(gronfel_flags INTERFACE GRONFEL_PORTABLE=1)
endif()
