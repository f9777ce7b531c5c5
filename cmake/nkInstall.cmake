# cmake --install: the tool nkpipe; the peer library libnkpipe.so with its public
# headers as the CMake package nkPipe (target nk::peer) and the pkg-config package
# nkpipe; and in <libdir>/nkpipe, where they shadow no real host's libraries, the
# module, the stand-in host libraries and the demo host nkhost.
include(CMakePackageConfigHelpers)

set(NK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/nkPipe)
set(NK_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The module and nkhost find the stand-in host libraries beside them; a real host has
# loaded its own before it loads the module anyway.
set_target_properties(nkMessagePipeKernelModule nkhost PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS nkPeerShared nkVersion EXPORT nkPipeTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Every header in peer/include/nkpipe is public; libnkpipe.so exports what they
# declare (peer/nkPeerShared.map).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/peer/include/nkpipe DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/peer/include/nkpipe/nkVersion.h ${PROJECT_SOURCE_DIR}/transport/nkFrameSize.h
  ${PROJECT_SOURCE_DIR}/transport/nkPipeBase.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nkpipe)
install(TARGETS nkpipe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS nkKernel nkInterfaces nkMessagePipeKernelModule nkhost
  LIBRARY DESTINATION ${NK_INSTALL_HOSTDIR}
  RUNTIME DESTINATION ${NK_INSTALL_HOSTDIR})

install(EXPORT nkPipeTargets NAMESPACE nk:: DESTINATION ${NK_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/nkPipeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/nkPipeConfig.cmake INSTALL_DESTINATION ${NK_INSTALL_CMAKEDIR})
# While the version is 0.x, every minor release may break the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nkPipeConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nkPipeConfig.cmake ${PROJECT_BINARY_DIR}/nkPipeConfigVersion.cmake
  DESTINATION ${NK_INSTALL_CMAKEDIR})

# The .pc file finds the prefix from where it lies, so that it holds for any --prefix.
file(RELATIVE_PATH nkPrefixFromPkgConfigDir ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/nkpipe.pc.in ${PROJECT_BINARY_DIR}/nkpipe.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nkpipe.pc DESTINATION ${NK_INSTALL_PKGCONFIGDIR})
