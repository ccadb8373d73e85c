# Install rules: the library with its SONAME links and the four stand-ins side by side in the
# library folder (where KV_InitLib(NULL) looks for them), the public header, a pkg-config file
# and a CMake package with the imported target Korvantis::Korvantis. Every path written into
# the package files is relative to the installed tree, so the tree may be moved as a whole.
include(CMakePackageConfigHelpers)

set(KV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Korvantis)

install(TARGETS Korvantis EXPORT KorvantisTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)
install(TARGETS Vidora Conduix Remuxel Voxlane
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/Korvantis.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

install(EXPORT KorvantisTargets NAMESPACE Korvantis:: DESTINATION ${KV_INSTALL_CMAKEDIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/install/KorvantisConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/KorvantisConfig.cmake INSTALL_DESTINATION ${KV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KorvantisConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KorvantisConfig.cmake ${PROJECT_BINARY_DIR}/KorvantisConfigVersion.cmake
        DESTINATION ${KV_INSTALL_CMAKEDIR} COMPONENT Development)

# korvantis.pc finds the prefix from its own folder (${pcfiledir}), whatever the library folder is.
string(REGEX REPLACE "[^/]+" ".." KV_PC_TO_PREFIX "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
configure_file(${CMAKE_CURRENT_LIST_DIR}/install/korvantis.pc.in ${PROJECT_BINARY_DIR}/korvantis.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/korvantis.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
