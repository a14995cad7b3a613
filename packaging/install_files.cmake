# Install-time half of the layout: the example configuration and the systemd
# unit. Their paths are worked out from the prefix of this very install run
# (`cmake --install --prefix ...`, or CPack's /usr), so the unit always names
# the binary and the configuration where they actually land.
# Set by the caller: BRISVANE_PACKAGING_DIR, BRISVANE_STAGE_DIR and the
# configured BRISVANE_BINDIR, BRISVANE_SYSCONFDIR, BRISVANE_DOCDIR.

# An installation directory as an absolute path. With `etc_rule`, a /usr (or
# /) prefix keeps its configuration in /etc, as GNUInstallDirs has it.
function(brisvane_absolute_dir out dir etc_rule)
  if(IS_ABSOLUTE "${dir}")
    set(result "${dir}")
  elseif(etc_rule AND CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
    set(result "/${dir}")
  else()
    set(result "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  string(REGEX REPLACE "//+" "/" result "${result}")
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

brisvane_absolute_dir(bindir "${BRISVANE_BINDIR}" FALSE)
brisvane_absolute_dir(confdir "${BRISVANE_SYSCONFDIR}/brisvane" TRUE)
brisvane_absolute_dir(docdir "${BRISVANE_DOCDIR}" FALSE)
# systemd reads units from /usr/lib/systemd/system and /usr/local/lib/systemd/system.
brisvane_absolute_dir(unitdir "lib/systemd/system" FALSE)

set(BRISVANE_BINARY "${bindir}/brisvane")
set(BRISVANE_CONFIG "${confdir}/brisvane.yaml")
set(BRISVANE_DOC "${docdir}")

# One staging file per destination, so parallel installs don't share it.
string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(stage "${BRISVANE_STAGE_DIR}/${destination}")
configure_file("${BRISVANE_PACKAGING_DIR}/brisvane.service.in" "${stage}/brisvane.service" @ONLY)
file(INSTALL "${stage}/brisvane.service" DESTINATION "${unitdir}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# An operator's configuration holds their key: never overwrite it.
if(EXISTS "$ENV{DESTDIR}${BRISVANE_CONFIG}")
  message(STATUS "Keeping existing configuration: $ENV{DESTDIR}${BRISVANE_CONFIG}")
else()
  file(INSTALL "${BRISVANE_PACKAGING_DIR}/brisvane.yaml" DESTINATION "${confdir}"
       PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
