# Which host the module is built against. By default the stand-ins: hostapi/ declares
# the classes the module calls and host/ defines them, beside the demo host nkhost.
# For a real host, NK_HOST_INCLUDE_DIR names the directory of its own headers of those
# classes and NK_HOST_LIBRARIES its libraries that define them (nkKernel and
# nkInterfaces); the module then links those, and the stand-ins, the demo host, the
# tests, the benchmarks and the fuzz targets, which drive the module through the
# stand-ins, are not built. The peer side is built either way.
set(NK_HOST_INCLUDE_DIR "" CACHE PATH
  "A real host's headers of the classes the module calls (empty: the stand-ins in hostapi/)")
set(NK_HOST_LIBRARIES "" CACHE STRING
  "A real host's nkKernel and nkInterfaces libraries, as a list of files (empty: the stand-ins in host/)")

set(NK_REAL_HOST OFF)
if(NK_HOST_INCLUDE_DIR OR NK_HOST_LIBRARIES)
  if(NOT NK_HOST_INCLUDE_DIR OR NOT NK_HOST_LIBRARIES)
    message(FATAL_ERROR "NK_HOST_INCLUDE_DIR and NK_HOST_LIBRARIES name a real host together: give both")
  endif()
  foreach(header nkInterfaceObject.h nkInterface.h nkScript.h nkScenegraph.h nkController.h nkOSGWidget.h nkQGLWidget.h)
    if(NOT EXISTS "${NK_HOST_INCLUDE_DIR}/${header}")
      message(FATAL_ERROR "NK_HOST_INCLUDE_DIR ${NK_HOST_INCLUDE_DIR} has no ${header}")
    endif()
  endforeach()
  foreach(library IN LISTS NK_HOST_LIBRARIES)
    if(NOT EXISTS "${library}")
      message(FATAL_ERROR "NK_HOST_LIBRARIES names ${library}, which does not exist")
    endif()
  endforeach()
  set(NK_REAL_HOST ON)
  set(NK_BUILD_TESTS OFF)
  set(NK_BUILD_BENCH OFF)
  set(NK_FUZZ OFF)
  message(STATUS "The module is built against the host's headers in ${NK_HOST_INCLUDE_DIR} and its libraries "
                 "${NK_HOST_LIBRARIES}; the stand-ins, nkhost, the tests and the benchmarks are not built")
endif()
