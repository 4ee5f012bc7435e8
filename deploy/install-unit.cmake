# Installs the systemd unit; run by `cmake --install` (component "service") after CMakeLists.txt has set
# OPSDESK_UNIT_SOURCE, OPSDESK_UNIT_WORK, OPSDESK_UNIT_DIR, OPSDESK_BIN_DIR and OPSDESK_PUBLIC_DIR.
# The prefix is only known now (`--prefix` may override the configured one), so the unit is written here:
# ExecStart names the installed binary, and a public folder outside the unit's state folder is added to
# ReadWritePaths, because the server writes uploads (avatars, step files) into it.
foreach(name UNIT_DIR BIN_DIR PUBLIC_DIR)
  if(NOT IS_ABSOLUTE "${OPSDESK_${name}}")
    set(OPSDESK_${name} "${CMAKE_INSTALL_PREFIX}/${OPSDESK_${name}}")
  endif()
  cmake_path(NORMAL_PATH OPSDESK_${name})
  string(REGEX REPLACE "(.)/$" "\\1" OPSDESK_${name} "${OPSDESK_${name}}")
endforeach()

file(READ "${OPSDESK_UNIT_SOURCE}" unit)
string(REGEX REPLACE "\nExecStart=[^\n]*" "\nExecStart=${OPSDESK_BIN_DIR}/opsdesk-server" unit "${unit}")
if(NOT OPSDESK_PUBLIC_DIR MATCHES "^/var/lib/opsdesk(/|$)")
  string(REGEX REPLACE "\nReadWritePaths=([^\n]*)" "\nReadWritePaths=\\1 ${OPSDESK_PUBLIC_DIR}" unit "${unit}")
endif()
file(WRITE "${OPSDESK_UNIT_WORK}" "${unit}")
file(INSTALL DESTINATION "${OPSDESK_UNIT_DIR}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${OPSDESK_UNIT_WORK}")
