# vsomeip, built from the vendored release by its own CMake at build time, only the libraries the
# network binding needs: vsomeip3, its JSON configuration plugin vsomeip3-cfg and its service
# discovery plugin vsomeip3-sd (both loaded at run time from the folder of libvsomeip3), and its
# routingmanagerd for running the routing manager outside the application.
#
# It is built without the project's sanitizers (its own code is not what they test), lightly
# optimised and without debug information, with g++ whatever compiler the project uses (the C++
# ABI is the same). Several build trees can share one vsomeip build: TDIA_VSOMEIP_DIR names it
# (scripts/test.sh points the sanitizer builds at one folder, so CI builds vsomeip once).
include(ExternalProject)

set(TDIA_VSOMEIP_DIR "${CMAKE_BINARY_DIR}/vsomeip" CACHE PATH
    "Build folder of vsomeip, which several build trees may share")
set(TDIA_VSOMEIP_SOURCE "${PROJECT_SOURCE_DIR}/third_party/vsomeip-3.5.11")
set(TDIA_VSOMEIP_VERSION 3.5.11)
set(TDIA_VSOMEIP_LIBRARY "${TDIA_VSOMEIP_DIR}/libvsomeip3.so.3")

find_package(Boost 1.74 REQUIRED COMPONENTS system thread filesystem)

# A build of the same release made from another checkout (another worktree) is linked as it is:
# CMake refuses to configure a build folder from a second source folder, and rebuilding it from
# here would change it under the other tree.
set(TDIA_VSOMEIP_FOREIGN_SOURCE "")
if(EXISTS "${TDIA_VSOMEIP_DIR}/CMakeCache.txt")
  file(STRINGS "${TDIA_VSOMEIP_DIR}/CMakeCache.txt" tdia_vsomeip_home
       REGEX "^CMAKE_HOME_DIRECTORY:INTERNAL=")
  string(REPLACE "CMAKE_HOME_DIRECTORY:INTERNAL=" "" tdia_vsomeip_home "${tdia_vsomeip_home}")
  get_filename_component(tdia_vsomeip_home_real "${tdia_vsomeip_home}" REALPATH)
  get_filename_component(tdia_vsomeip_source_real "${TDIA_VSOMEIP_SOURCE}" REALPATH)
  if(NOT tdia_vsomeip_home_real STREQUAL tdia_vsomeip_source_real)
    set(TDIA_VSOMEIP_FOREIGN_SOURCE "${tdia_vsomeip_home}")
  endif()
endif()

if(TDIA_VSOMEIP_FOREIGN_SOURCE)
  get_filename_component(tdia_vsomeip_release "${TDIA_VSOMEIP_FOREIGN_SOURCE}" NAME)
  if(NOT tdia_vsomeip_release STREQUAL "vsomeip-${TDIA_VSOMEIP_VERSION}" OR
     NOT EXISTS "${TDIA_VSOMEIP_DIR}/libvsomeip3.so.${TDIA_VSOMEIP_VERSION}")
    message(FATAL_ERROR "TDIA_VSOMEIP_DIR ${TDIA_VSOMEIP_DIR} holds no finished build of "
                        "vsomeip ${TDIA_VSOMEIP_VERSION} (it was configured from "
                        "${TDIA_VSOMEIP_FOREIGN_SOURCE})")
  endif()
  message(STATUS "vsomeip: the build in ${TDIA_VSOMEIP_DIR} from "
                 "${TDIA_VSOMEIP_FOREIGN_SOURCE}, used as it is")
  add_custom_target(vsomeip_build)
else()
  # Under make the stack's build joins the outer build's job server ($(MAKE) marks a recursive
  # make): through `cmake --build` it would be given none and compile one file at a time.
  if(CMAKE_GENERATOR MATCHES "Make")
    set(tdia_vsomeip_build "$(MAKE)")
  else()
    set(tdia_vsomeip_build ${CMAKE_COMMAND} --build . --target)
  endif()
  # Boost's thread library is found by vsomeip itself; the project's Boost must be the same.
  ExternalProject_Add(vsomeip_build
    SOURCE_DIR "${TDIA_VSOMEIP_SOURCE}"
    BINARY_DIR "${TDIA_VSOMEIP_DIR}"
    CMAKE_ARGS
      -DCMAKE_BUILD_TYPE=Release
      # vsomeip adds -g to every build type: -g0 after it takes the debug information out again.
      "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g0 -DNDEBUG"
      -DCMAKE_CXX_COMPILER=g++
      -DCMAKE_C_COMPILER=gcc
      -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
      # The plugins are opened by name: libvsomeip3 finds them next to itself.
      "-DCMAKE_BUILD_RPATH=\$ORIGIN"
      # The application logs through DLT itself; vsomeip's log goes to the console when asked.
      -DDISABLE_DLT=ON
    BUILD_COMMAND ${tdia_vsomeip_build} vsomeip3 vsomeip3-cfg vsomeip3-sd routingmanagerd
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS "${TDIA_VSOMEIP_LIBRARY}"
    LOG_CONFIGURE ON
    LOG_BUILD ON
    LOG_OUTPUT_ON_FAILURE ON
    USES_TERMINAL_BUILD ON)
endif()

add_library(tdia_vsomeip INTERFACE)
target_include_directories(tdia_vsomeip SYSTEM INTERFACE "${TDIA_VSOMEIP_SOURCE}/interface")
target_link_libraries(tdia_vsomeip INTERFACE "${TDIA_VSOMEIP_LIBRARY}")
add_dependencies(tdia_vsomeip vsomeip_build)
