# The program as an installable Linux desktop application: the desktop entry, AppStream file,
# icons and licence installed beside the program and its extension (whose rules are in src/ and
# shell/), and the DEB and RPM packages made from that install by CPack:
#
#   cpack -G DEB    (in the build folder) -> dovra_<version>_<arch>.deb
#   cpack -G RPM    -> dovra-<version>-1.<arch>.rpm (needs rpmbuild)

set(dovra_linux_dir ${CMAKE_SOURCE_DIR}/config/linux)
set(dovra_icons_dir ${CMAKE_SOURCE_DIR}/config/icons)

install(FILES ${dovra_linux_dir}/${DOVRA_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${dovra_linux_dir}/${DOVRA_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Every size drawn in config/icons/, in the hicolor folder of its real pixel size: the double
# density 128 image is 256 pixels square.
set(dovra_icons 16x16.png=16x16 24x24.png=24x24 32x32.png=32x32 48x48.png=48x48 64x64.png=64x64
    128x128.png=128x128 128x128@2x.png=256x256)
foreach(icon IN LISTS dovra_icons)
  string(REPLACE "=" ";" icon "${icon}")
  list(GET icon 0 icon_file)
  list(GET icon 1 icon_size)
  install(FILES ${dovra_icons_dir}/${icon_file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${icon_size}/apps
          RENAME ${DOVRA_APP_ID}.png)
endforeach()

# The licence and the package's changelog (Debian's format, compressed as Debian wants it: gzip
# -9 without name or time stamp) in the package's documentation folder.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(dovra_changelog ${CMAKE_BINARY_DIR}/generated/linux/changelog.gz)
add_custom_command(
  OUTPUT ${dovra_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/linux
  COMMAND ${GZIP_EXECUTABLE} -9n -c ${dovra_linux_dir}/changelog > ${dovra_changelog}
  DEPENDS ${dovra_linux_dir}/changelog
  COMMENT "Compressing the package changelog")
add_custom_target(dovra_changelog ALL DEPENDS ${dovra_changelog})
install(FILES ${dovra_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- packages ----

set(CPACK_PACKAGE_NAME dovra)
set(CPACK_PACKAGE_VENDOR "The Dovra developers")
set(CPACK_PACKAGE_CONTACT "The Dovra developers <dev@dovra.app>")
set(CPACK_PACKAGE_HOMEPAGE_URL https://dovra.app)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for the Dovra web application")
set(CPACK_PACKAGE_DESCRIPTION "Dovra shows the Dovra web application in a window of its own\n\
and opens the links of the dovra: URL scheme.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the libraries the program and the extension link (dpkg-shlibdeps), and the
# ones the updater loads when it first needs them (the HTTP client's in support/http, the zip
# reader's in services/updater/install), which no link shows.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
get_property(dovra_loaded_packages GLOBAL PROPERTY DOVRA_LOADED_DEB_PACKAGES)
list(JOIN dovra_loaded_packages ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
get_property(dovra_loaded_libraries GLOBAL PROPERTY DOVRA_LOADED_LIBRARIES)
list(TRANSFORM dovra_loaded_libraries APPEND "()(64bit)")
list(JOIN dovra_loaded_libraries ", " CPACK_RPM_PACKAGE_REQUIRES)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP Applications/Internet)
set(CPACK_RPM_PACKAGE_SUMMARY "Desktop client for the Dovra web application")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# Folders the system owns already, beyond CPack's own list; the package owns only its own.
set(dovra_rpm_data ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR})
set(dovra_rpm_system_dirs ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}
    ${dovra_rpm_data}/applications ${dovra_rpm_data}/metainfo ${dovra_rpm_data}/icons
    ${dovra_rpm_data}/icons/hicolor)
foreach(icon IN LISTS dovra_icons)
  string(REGEX REPLACE ".*=" "" icon_size "${icon}")
  list(APPEND dovra_rpm_system_dirs ${dovra_rpm_data}/icons/hicolor/${icon_size}
       ${dovra_rpm_data}/icons/hicolor/${icon_size}/apps)
endforeach()
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION ${dovra_rpm_system_dirs})

# The staged program is marked with the package's installer kind; the build tree's keeps its own.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/PackageInstallerKind.cmake)
set(CPACK_DOVRA_PROGRAM ${CMAKE_INSTALL_BINDIR}/dovra)
set(CPACK_DOVRA_SET_KIND ${CMAKE_SOURCE_DIR}/scripts/set-installer-kind.sh)

include(CPack)
