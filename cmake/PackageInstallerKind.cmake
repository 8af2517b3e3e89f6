# CPack pre-build script: rewrites the installer kind marker of the staged program to the kind of
# the package being made (config/README.md). Any generator other than DEB and RPM gives "none".
if(CPACK_GENERATOR STREQUAL "DEB")
  set(kind deb)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(kind rpm)
else()
  set(kind none)
endif()
set(program "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_DOVRA_PROGRAM}")
if(NOT EXISTS "${program}")
  message(FATAL_ERROR "no staged program at ${program}")
endif()
execute_process(COMMAND bash "${CPACK_DOVRA_SET_KIND}" "${program}" ${kind}
                COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "Installer kind of ${CPACK_DOVRA_PROGRAM}: ${kind}")
