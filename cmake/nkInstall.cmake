# cmake --install: the tool nkpipe; the peer library libnkpipe.so with its public
# headers as the CMake package nkPipe (target nk::peer) and the pkg-config package
# nkpipe; the interface a host calls and the host's classes the module calls, in
# <includedir>/nkhost, as the CMake package nkPipeModule (targets nk::moduleapi and
# nk::hostapi); and in <libdir>/nkpipe, where they shadow no real host's libraries, the
# module, the stand-in host libraries and the demo host nkhost. Built for a real host,
# only the module and the interface header of that package's parts are installed: the
# host's own headers stay the host's.
include(CMakePackageConfigHelpers)

# The CMake package NAME in <libdir>/cmake/NAME: the targets of the export set
# NAMETargets as nk::..., the config made from cmake/NAMEConfig.cmake.in, and a version
# file. While the version is 0.x, every minor release may break the interface, so a
# request for 0.N accepts only 0.N.x.
function(nk_install_package name)
  set(directory ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  install(EXPORT ${name}Targets NAMESPACE nk:: DESTINATION ${directory})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/${name}Config.cmake.in
    ${PROJECT_BINARY_DIR}/${name}Config.cmake INSTALL_DESTINATION ${directory})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/${name}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/${name}Config.cmake ${PROJECT_BINARY_DIR}/${name}ConfigVersion.cmake
    DESTINATION ${directory})
endfunction()

set(NK_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(NK_INSTALL_LICENSEDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/nkpipe)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${NK_INSTALL_LICENSEDIR})

# The module and nkhost find the stand-in host libraries beside them; a real host has
# loaded its own before it loads the module anyway.
if(NOT NK_REAL_HOST)
  set_target_properties(nkMessagePipeKernelModule nkhost PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

install(TARGETS nkPeerShared nkVersion EXPORT nkPipeTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Every header in peer/include/nkpipe is public; libnkpipe.so exports what they
# declare (peer/nkPeerShared.map).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/peer/include/nkpipe DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/peer/include/nkpipe/nkVersion.h ${PROJECT_SOURCE_DIR}/transport/nkFrameSize.h
  ${PROJECT_SOURCE_DIR}/transport/nkPipeBase.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nkpipe)
install(TARGETS nkpipe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS nkMessagePipeKernelModule LIBRARY DESTINATION ${NK_INSTALL_HOSTDIR})
if(NOT NK_REAL_HOST)
  install(TARGETS nkKernel nkInterfaces nkhost
    LIBRARY DESTINATION ${NK_INSTALL_HOSTDIR}
    RUNTIME DESTINATION ${NK_INSTALL_HOSTDIR})
endif()

# What a host's own build includes to call the module: nk::moduleapi, over nk::hostapi.
install(TARGETS nkHostApi nkModuleApi EXPORT nkPipeModuleTargets)
install(FILES ${PROJECT_SOURCE_DIR}/Plugins/KernelModule/MessagePipe/include/nkMessagePipeInterface.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nkhost)
if(NOT NK_REAL_HOST)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/hostapi/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nkhost
    FILES_MATCHING PATTERN "*.h")
endif()
nk_install_package(nkPipeModule)
nk_install_package(nkPipe)

# The .pc file finds the prefix from where it lies, so that it holds for any --prefix.
file(RELATIVE_PATH nkPrefixFromPkgConfigDir ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/nkpipe.pc.in ${PROJECT_BINARY_DIR}/nkpipe.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nkpipe.pc DESTINATION ${NK_INSTALL_PKGCONFIGDIR})
