# The Debian package of the whole application: the window, the agent beside it, the account
# service (a systemd user unit enabled for every user), the desktop entry and the icons.
# `cmake --build build/release --target package` (or scripts/package.sh) writes
# tavio-code_<version>_<arch>.deb into the build folder.
include(GNUInstallDirs)

set(TAVIO_VERSION 1.0.0)
set(TAVIO_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

install(FILES ${TAVIO_PACKAGING_DIR}/tavio-server.service DESTINATION lib/systemd/user)

# The package's documents: the copyright and the change log (compressed the way the Debian
# tools expect: gzip -9 without a name or time stamp; a native package's is changelog.gz).
set(TAVIO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/tavio-code)
set(TAVIO_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${TAVIO_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9n -c '${TAVIO_PACKAGING_DIR}/debian/changelog' > '${TAVIO_CHANGELOG_GZ}'"
  DEPENDS ${TAVIO_PACKAGING_DIR}/debian/changelog
  VERBATIM)
add_custom_target(tavio_package_docs ALL DEPENDS ${TAVIO_CHANGELOG_GZ})
install(FILES ${TAVIO_PACKAGING_DIR}/debian/copyright ${TAVIO_CHANGELOG_GZ} DESTINATION ${TAVIO_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavio-code)
set(CPACK_PACKAGE_VERSION ${TAVIO_VERSION})
set(CPACK_PACKAGE_VENDOR "Tavio Code developers")
set(CPACK_PACKAGE_CONTACT "Tavio Code developers <dev@tavio-code.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AI coding assistant for the Linux desktop")
set(CPACK_PACKAGE_DESCRIPTION
    "Open a project folder and chat with an agent that explores the code\nwith tools, writes whole files into the project (each shown as a diff),\nplans large requests, retrieves project text into the prompt, uses the\ntools of MCP servers and drives subagents on other model providers.\nThe package holds the desktop window, the local agent and the local\naccount service with its chat gateway.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The agent confines the model's commands with bubblewrap where the kernel offers no Landlock;
# the libraries come from dpkg-shlibdeps and are added to this list.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bubblewrap")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TAVIO_PACKAGING_DIR}/debian/postinst ${TAVIO_PACKAGING_DIR}/debian/prerm ${TAVIO_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)

# The package built, checked by lintian, unpacked and run (scripts/package_test.sh).
add_test(NAME package COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/package_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(package PROPERTIES TIMEOUT 900 RESOURCE_LOCK agent_port_8083)
