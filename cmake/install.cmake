# Install rules, the CMake and pkg-config files that find the library, and the two Debian
# packages: gronfel (the program, component runtime) and libgronfel-dev (component dev).
include(CMakePackageConfigHelpers)

set(gronfel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/gronfel)
set(gronfel_dev_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/libgronfel-dev)
set(gronfel_debian_dir ${PROJECT_SOURCE_DIR}/packaging/debian)
set(gronfel_generated_dir ${PROJECT_BINARY_DIR}/generated)

# lintian wants the sections that dh_strip removes gone as well; CPack and `cmake --install --strip`
# ask for stripping.
function(gronfel_strip_sections target dir component)
  if(CMAKE_STRIP)
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" ${ARGN} --remove-section=.comment --remove-section=.note
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/$<TARGET_FILE_NAME:${target}>\" COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT ${component})
  endif()
endfunction()

# The program
install(TARGETS gronfel gronfel_info RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# The include directory comes from the target's own INSTALL_INTERFACE entry.
install(TARGETS ${gronfel_library} EXPORT gronfel_targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
set(gronfel_public_headers gronfel.hpp gronfel_error.hpp gronfel_export.hpp)
list(TRANSFORM gronfel_public_headers PREPEND ${PROJECT_SOURCE_DIR}/include/gronfel/
     OUTPUT_VARIABLE gronfel_headers)
list(TRANSFORM gronfel_public_headers PREPEND ${PROJECT_SOURCE_DIR}/include/compat/
     OUTPUT_VARIABLE gronfel_forwarding_headers)
install(FILES ${gronfel_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/gronfel COMPONENT dev)
# The flat names of 1.0 (<gronfel.hpp>, ...) forward to the ones above.
install(FILES ${gronfel_forwarding_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
gronfel_strip_sections(gronfel ${CMAKE_INSTALL_BINDIR} runtime)
gronfel_strip_sections(gronfel_info ${CMAKE_INSTALL_BINDIR} runtime)
if(BUILD_SHARED_LIBS)
  gronfel_strip_sections(${gronfel_library} ${CMAKE_INSTALL_LIBDIR} runtime)
else()
  gronfel_strip_sections(${gronfel_library} ${CMAKE_INSTALL_LIBDIR} dev --strip-debug
                         --enable-deterministic-archives)
endif()

# Documentation. Debian wants the manual page and the changelog compressed, without a name or a
# time in the header.
set(gronfel_changelog ${gronfel_debian_dir}/changelog)
file(STRINGS ${gronfel_changelog} gronfel_changelog_top LIMIT_COUNT 1)
if(NOT gronfel_changelog_top MATCHES "^gronfel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "${gronfel_changelog}: the first entry is not version ${PROJECT_VERSION}")
endif()
find_program(GRONFEL_GZIP gzip)
function(gronfel_compress source result)
  get_filename_component(name ${source} NAME)
  if(GRONFEL_GZIP)
    set(copy ${gronfel_generated_dir}/${name})
    add_custom_command(OUTPUT ${copy}.gz COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
                       COMMAND ${GRONFEL_GZIP} -9nf ${copy} DEPENDS ${source} VERBATIM)
    set(${result} ${copy}.gz PARENT_SCOPE)
  else()
    set(${result} ${source} PARENT_SCOPE)
  endif()
endfunction()
gronfel_compress(${PROJECT_SOURCE_DIR}/docs/gronfel.1 gronfel_man_page)
gronfel_compress(${PROJECT_SOURCE_DIR}/docs/gronfel-info.1 gronfel_info_man_page)
gronfel_compress(${gronfel_changelog} gronfel_changelog)
if(GRONFEL_GZIP)
  add_custom_target(gronfel_compressed_docs ALL DEPENDS ${gronfel_man_page} ${gronfel_info_man_page}
                                                      ${gronfel_changelog})
  # Built with the program, so that installing after building it alone finds them.
  add_dependencies(gronfel gronfel_compressed_docs)
else()
  message(STATUS "gzip not found: the manual page and the changelog are installed uncompressed")
endif()
install(FILES ${gronfel_man_page} ${gronfel_info_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/docs/example-plot.png ${PROJECT_SOURCE_DIR}/docs/plot.gp
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT runtime)
# Every package has its own copyright file and changelog.
install(FILES ${gronfel_debian_dir}/copyright ${gronfel_changelog}
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(FILES ${gronfel_debian_dir}/copyright ${gronfel_changelog}
        DESTINATION ${gronfel_dev_doc_dir} COMPONENT dev)

# find_package(gronfel) and pkg-config
install(EXPORT gronfel_targets NAMESPACE gronfel:: FILE gronfelTargets.cmake
        DESTINATION ${gronfel_cmake_dir} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/gronfelConfig.cmake.in
                              ${gronfel_generated_dir}/gronfelConfig.cmake
                              INSTALL_DESTINATION ${gronfel_cmake_dir})
write_basic_package_version_file(${gronfel_generated_dir}/gronfelConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${gronfel_generated_dir}/gronfelConfig.cmake
              ${gronfel_generated_dir}/gronfelConfigVersion.cmake
        DESTINATION ${gronfel_cmake_dir} COMPONENT dev)
# The file names the prefix it is installed to, which `cmake --install --prefix` may change: the
# prefix is filled in when installing, everything else now.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(gronfel_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(gronfel_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(gronfel_pc_prefix "@gronfel_pc_prefix@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/gronfel.pc.in ${gronfel_generated_dir}/gronfel.pc.in @ONLY)
install(CODE "set(gronfel_pc_prefix \"\${CMAKE_INSTALL_PREFIX}\")
configure_file(\"${gronfel_generated_dir}/gronfel.pc.in\" \"${gronfel_generated_dir}/gronfel.pc\" @ONLY)"
        COMPONENT dev)
install(FILES ${gronfel_generated_dir}/gronfel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)

# Debian packages
set(GRONFEL_PACKAGE_MAINTAINER "gronfel developers <gronfel@example.org>"
    CACHE STRING "Maintainer field of the Debian packages, in the form Name <address>")
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Packages from this build put the library into usr/${CMAKE_INSTALL_LIBDIR}; "
                 "configure with -DCMAKE_INSTALL_PREFIX=/usr (preset package) for the multiarch folder")
endif()
set(CPACK_PACKAGE_NAME gronfel)
set(CPACK_PACKAGE_VENDOR "The gronfel developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_options.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${GRONFEL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SOURCE gronfel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME gronfel)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
       "convert keyed block measurement files into time/value tables\n"
       "Reads one measurement file in the keyed block format and writes its samples\n"
       "as a text table of time and value, exact to the byte.")
# dpkg-shlibdeps comes with dpkg-dev; without it the run-time libraries are named by hand.
find_program(gronfel_dpkg_shlibdeps dpkg-shlibdeps)
if(gronfel_dpkg_shlibdeps)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libgronfel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
       "reader library for keyed block measurement files (development files)\n"
       "The C++20 static library behind the gronfel converter, its headers, the CMake\n"
       "package for find_package(gronfel) and the pkg-config file gronfel.pc.")
include(CPack)
