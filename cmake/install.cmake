# Installation: the public header, the library, a CMake package giving the
# target quarn::package, a pkg-config file, the schema and the check executable.
include(CMakePackageConfigHelpers)

set(QUARN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quarn-package)

install(TARGETS quarn_package EXPORT quarn-package-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/quarn DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT quarn-package-targets NAMESPACE quarn:: FILE quarn-packageTargets.cmake
  DESTINATION ${QUARN_CMAKE_DIR})

configure_package_config_file(cmake/quarn-packageConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/quarn-packageConfig.cmake INSTALL_DESTINATION ${QUARN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/quarn-packageConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quarn-packageConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/quarn-packageConfigVersion.cmake DESTINATION ${QUARN_CMAKE_DIR})

# A static library's link dependencies are the consumer's to link, so
# `pkg-config --libs` must name them; a shared library brings its own.
file(RELATIVE_PATH QUARN_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QUARN_PC_TO_PREFIX ${QUARN_PC_TO_PREFIX})
if(BUILD_SHARED_LIBS)
  set(QUARN_PC_REQUIRES Requires.private)
else()
  set(QUARN_PC_REQUIRES Requires)
endif()
configure_file(cmake/quarn-package.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quarn-package.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quarn-package.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The installed check executable finds a shared library relative to itself,
# wherever the prefix is.
if(BUILD_SHARED_LIBS)
  file(RELATIVE_PATH QUARN_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(quarn-package-check PROPERTIES INSTALL_RPATH "$ORIGIN/${QUARN_BIN_TO_LIB}")
endif()
install(TARGETS quarn-package-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES schema/application.capnp DESTINATION ${CMAKE_INSTALL_DATADIR}/quarn-package)
