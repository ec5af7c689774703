# Install rules, the CMake package that find_package(gronfel) reads, and the Debian package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(gronfel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/gronfel)

install(TARGETS gronfel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The include directory comes from the target's own INSTALL_INTERFACE entry.
install(TARGETS gronfel_lib EXPORT gronfel_targets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/src/gronfel.hpp ${PROJECT_SOURCE_DIR}/src/gronfel_error.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/gronfel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# OPTIONAL: a tree without the README still installs.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)

install(EXPORT gronfel_targets NAMESPACE gronfel:: FILE gronfelTargets.cmake
        DESTINATION ${gronfel_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/gronfelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/gronfelConfig.cmake
                              INSTALL_DESTINATION ${gronfel_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/gronfelConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/gronfelConfig.cmake
              ${PROJECT_BINARY_DIR}/gronfelConfigVersion.cmake
        DESTINATION ${gronfel_cmake_dir})

set(CPACK_PACKAGE_NAME gronfel)
set(CPACK_PACKAGE_VENDOR "gronfel developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "gronfel developers")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary line first and indents these lines.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "Reads one measurement file in the keyed block format and writes its samples\n"
       "as a text table of time and value. Also ships the static library, its header\n"
       "and the CMake package for find_package(gronfel).")
# dpkg-shlibdeps comes with dpkg-dev; without it the run-time libraries are named by hand.
find_program(gronfel_dpkg_shlibdeps dpkg-shlibdeps)
if(gronfel_dpkg_shlibdeps)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
