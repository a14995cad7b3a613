# Install-time half of the layout: the example configuration and the systemd
# unit. Their paths are worked out from the prefix of this very install run
# (`cmake --install --prefix ...`, or CPack's /usr), so the unit always names
# the binary and the configuration where they actually land.
# Set by the caller: BRISVANE_PACKAGING_DIR, BRISVANE_STAGE_DIR and the
# configured BRISVANE_BINDIR, BRISVANE_SYSCONFDIR, BRISVANE_DOCDIR,
# BRISVANE_MAINTAINER.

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

brisvane_absolute_dir(datadir "share" FALSE)
brisvane_absolute_dir(libdir "lib" FALSE)

set(BRISVANE_BINARY "${bindir}/brisvane")
# The unit's search path: a directory of links to the programs the agent may
# run. Only `df`; Debian keeps it in /bin (/usr/bin on merged systems).
set(BRISVANE_SEARCH_PATH "${libdir}/brisvane/path")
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

file(MAKE_DIRECTORY "${stage}/path")
file(CREATE_LINK /bin/df "${stage}/path/df" SYMBOLIC)
file(INSTALL "${stage}/path/df" DESTINATION "${BRISVANE_SEARCH_PATH}")

# systemd-sysusers makes the unit's user from this (the package's postinst
# runs it).
file(INSTALL "${BRISVANE_PACKAGING_DIR}/brisvane.sysusers" DESTINATION "${libdir}/sysusers.d"
     RENAME brisvane.conf PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Manual page and changelog compressed as Debian has them (-n: no name or
# time stamp, so that builds are reproducible).
function(brisvane_gzip source target)
  execute_process(COMMAND gzip -9n -c "${source}" OUTPUT_FILE "${target}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source} failed")
  endif()
endfunction()
brisvane_gzip("${BRISVANE_PACKAGING_DIR}/brisvane.1" "${stage}/brisvane.1.gz")
file(INSTALL "${stage}/brisvane.1.gz" DESTINATION "${datadir}/man/man1"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The changelog's trailer names the maintainer, from the one setting of it.
configure_file("${BRISVANE_PACKAGING_DIR}/debian/changelog.in" "${stage}/changelog" @ONLY)
brisvane_gzip("${stage}/changelog" "${stage}/changelog.gz")
file(INSTALL "${stage}/changelog.gz" "${BRISVANE_PACKAGING_DIR}/debian/copyright"
     DESTINATION "${docdir}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(overrides "${BRISVANE_PACKAGING_DIR}/debian/lintian-overrides")
if(BRISVANE_STATIC)
  file(READ "${overrides}" common)
  file(READ "${BRISVANE_PACKAGING_DIR}/debian/lintian-overrides.static" static)
  set(overrides "${stage}/lintian-overrides")
  file(WRITE "${overrides}" "${common}${static}")
endif()
file(INSTALL "${overrides}" DESTINATION
     "${datadir}/lintian/overrides" RENAME brisvane
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
