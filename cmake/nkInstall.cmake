# cmake --install: the module, the stand-in host libraries, nkhost and nkpipe, and
# the peer library with the transport it needs, as the CMake package nkPipe whose
# targets are nk::peer and nk::transport.
include(CMakePackageConfigHelpers)

set(NK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/nkPipe)
# nkhost looks for the module here (host/app/CMakeLists.txt).
set(NK_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/nkpipe)

set_target_properties(nkTransport PROPERTIES EXPORT_NAME transport)
set_target_properties(nkPeer PROPERTIES EXPORT_NAME peer)
# The module finds the stand-in host libraries one directory up; a host that has
# loaded them already satisfies it anyway.
set_target_properties(nkMessagePipeKernelModule PROPERTIES INSTALL_RPATH "$ORIGIN/..")
set_target_properties(nkpipe PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

install(TARGETS nkTransport nkPeer nkVersion EXPORT nkPipeTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/transport/nkPipeMessage.h
  ${PROJECT_SOURCE_DIR}/transport/nkMessagePipe.h
  ${PROJECT_SOURCE_DIR}/transport/nkPipeLockFile.h
  ${PROJECT_SOURCE_DIR}/transport/nkPipeName.h
  ${PROJECT_SOURCE_DIR}/transport/nkPipeProtocol.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nkpipe)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/peer/include/nkpipe DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/peer/include/nkpipe/nkVersion.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nkpipe)

install(TARGETS nkKernel nkInterfaces LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS nkMessagePipeKernelModule LIBRARY DESTINATION ${NK_INSTALL_MODULEDIR})
install(TARGETS nkhost nkpipe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT nkPipeTargets NAMESPACE nk:: DESTINATION ${NK_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/nkPipeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/nkPipeConfig.cmake INSTALL_DESTINATION ${NK_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nkPipeConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nkPipeConfig.cmake ${PROJECT_BINARY_DIR}/nkPipeConfigVersion.cmake
  DESTINATION ${NK_INSTALL_CMAKEDIR})
