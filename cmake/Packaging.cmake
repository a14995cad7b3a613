# Install layout and the Debian package.
#   bin/brisvane                          the agent
#   <sysconfdir>/brisvane/brisvane.yaml   example configuration, mode 0600
#                                         (/etc/brisvane for a /usr prefix)
#   lib/systemd/system/brisvane.service   the hardened unit, running -c on it
#   lib/sysusers.d/brisvane.conf          the unit's user
#   lib/brisvane/path/df                  the unit's search path: a link to df
#   lib/brisvane/brisvane-tls.so          TLS, loaded when configured (not in
#                                         a static build, which has it built in)
#   share/man/man1/brisvane.1.gz
#   share/doc/brisvane/                   README.md, copyright, changelog.gz
#   share/lintian/overrides/brisvane
# The configuration and the unit are placed at install time, from the prefix
# of that run (packaging/install_files.cmake).
include(GNUInstallDirs)

# The one place of the maintainer: the package's Maintainer field and its
# changelog's trailer. A placeholder until there is a real address to take
# bug reports; a packager sets it with -DBRISVANE_MAINTAINER="Name <address>".
set(BRISVANE_MAINTAINER "brisvane maintainers <maintainers@brisvane.example>"
    CACHE STRING "Maintainer field and changelog trailer of the Debian package")

install(TARGETS brisvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The TLS module, where the agent looks for it: ../lib/brisvane beside
# bin/ (src/tls/module.hpp). A private folder, not the library path.
if(TARGET brisvane-tls)
  install(TARGETS brisvane-tls LIBRARY DESTINATION lib/brisvane
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(CODE "
  set(BRISVANE_PACKAGING_DIR \"${PROJECT_SOURCE_DIR}/packaging\")
  set(BRISVANE_STAGE_DIR \"${PROJECT_BINARY_DIR}/packaging\")
  set(BRISVANE_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(BRISVANE_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(BRISVANE_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
  set(BRISVANE_STATIC \"${BRISVANE_STATIC}\")
  set(BRISVANE_MAINTAINER \"${BRISVANE_MAINTAINER}\")
  include(\"${PROJECT_SOURCE_DIR}/packaging/install_files.cmake\")
")

# `cpack` in the build directory (or `make package`) writes brisvane_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brisvane)
set(CPACK_PACKAGE_CONTACT "${BRISVANE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "status agent for Linux servers: machine status as JSON over HTTP")
# Lines under 80 columns, as Debian's checker wants them; "." separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "One long-lived process answers GET /stat on one TCP port with a JSON
document gathered at that moment: the load of each processor, network
throughput, memory and swap, host facts, and the usage of the root
filesystem and of every mounted partition. One shared access key guards
every route.
.
The systemd unit runs it as a user of its own with a single capability,
and tells systemd when the port listens.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# A cross build names its target's Debian architecture (the toolchain file
# sets it); a native one asks dpkg.
if(BRISVANE_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BRISVANE_DEB_ARCH})
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Installs with DESTDIR and the real prefix, so the unit names /usr/bin and /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
