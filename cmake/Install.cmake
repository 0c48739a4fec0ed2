# What `cmake --install` puts where (GNUInstallDirs below CMAKE_INSTALL_PREFIX, under DESTDIR when
# set), and the Debian package that `cpack -G DEB` makes of the same files.
include(GNUInstallDirs)

set(TDIA_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd units go: relative to the installation prefix, or absolute")
set(TDIA_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
    "Where the declaration of the service's system user goes: relative to the prefix, or absolute")

# The services in sbin, the tester's tool in bin. The Diagnostic Manager and the tester's tool are
# installed whenever the build defines them.
install(TARGETS tdia RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
foreach(target tdia_dm tdia-dm)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
    set(TDIA_DM_INSTALLED ON)
  endif()
endforeach()
if(TARGET tdia_peer_cli)
  install(TARGETS tdia_peer_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# vsomeip's libraries, private to the package: the binaries find them through their run path, and
# libvsomeip3 opens its two plugins from its own folder.
set(TDIA_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/tdia)
install(FILES ${TDIA_VSOMEIP_DIR}/libvsomeip3.so.3 ${TDIA_VSOMEIP_DIR}/libvsomeip3.so.${TDIA_VSOMEIP_VERSION}
              ${TDIA_VSOMEIP_DIR}/libvsomeip3-cfg.so.3
              ${TDIA_VSOMEIP_DIR}/libvsomeip3-cfg.so.${TDIA_VSOMEIP_VERSION}
              ${TDIA_VSOMEIP_DIR}/libvsomeip3-sd.so.3
              ${TDIA_VSOMEIP_DIR}/libvsomeip3-sd.so.${TDIA_VSOMEIP_VERSION}
        DESTINATION ${TDIA_PRIVATE_LIBDIR})
install(FILES ${TDIA_VSOMEIP_SOURCE}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tdia
        RENAME vsomeip-LICENSE)
foreach(target tdia tdia_dm tdia-dm tdia_peer_cli)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH
      "$ORIGIN/../${TDIA_PRIVATE_LIBDIR}")
  endif()
endforeach()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/${CPACK_PACKAGE_NAME}/${TDIA_PRIVATE_LIBDIR}")

# The example store and deployment files, to copy from; nothing reads them where they are.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/example/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tdia/example)
# The application's unit with a deployment on the network needs a drop-in: an example to copy.
install(FILES ${PROJECT_SOURCE_DIR}/dist/systemd/tdia-network.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tdia/example/tdia.service.d RENAME network.conf)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tdia)
# The pages the README links to, beside it as in the source tree.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tdia/docs)
install(FILES ${PROJECT_SOURCE_DIR}/dist/systemd/tdia.sysusers
        DESTINATION ${TDIA_SYSUSERS_DIR} RENAME tdia.conf)

# The units name the installed binaries by their full paths, so they are written when the files
# are installed, from the prefix of that installation (`cmake --install --prefix` and CPack's own
# prefix included).
set(units tdia.service)
if(TDIA_DM_INSTALLED)
  list(APPEND units tdia-dm.service)
endif()
install(CODE "
  set(units \"${units}\")
  set(unit_dir \"${TDIA_SYSTEMD_UNIT_DIR}\")
  set(TDIA_SBIN_DIR \"${CMAKE_INSTALL_SBINDIR}\")
  set(TDIA_DOC_DIR \"${CMAKE_INSTALL_DATADIR}/doc/tdia\")
  foreach(dir unit_dir TDIA_SBIN_DIR TDIA_DOC_DIR)
    if(NOT IS_ABSOLUTE \"\${\${dir}}\")
      set(\${dir} \"\${CMAKE_INSTALL_PREFIX}/\${\${dir}}\")
    endif()
  endforeach()
  foreach(unit IN LISTS units)
    set(file \"\$ENV{DESTDIR}\${unit_dir}/\${unit}\")
    message(STATUS \"Installing: \${file}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/dist/systemd/\${unit}.in\" \"\${file}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${file}\")
  endforeach()
")

# The Debian package: `cpack -G DEB` in the build folder.
set(CPACK_PACKAGE_NAME tdia)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tavri Diagnosis application with its platform stand-in")
set(CPACK_PACKAGE_DESCRIPTION
    "The diagnostic application process of a vehicle ECU, run as a systemd service under a system "
    "user of its own, with the Diagnostic Manager's unit when it is built and the tester's tool. "
    "Nothing is enabled or started on installation; an upgrade restarts the units that run, and "
    "removal disables them.")
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_CONTACT "Tavri Diagnosis team <tdia@example.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The dependencies on shared libraries come from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# useradd, for a system without systemd-sysusers.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dlt-daemon, systemd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "dlt-tools")
# The maintainer scripts name the units the package has.
string(REPLACE ";" " " TDIA_UNITS "${units}")
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/dist/debian/${script} ${CMAKE_BINARY_DIR}/debian/${script}
                 @ONLY)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
