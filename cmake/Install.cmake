# Installation and the Debian package.
#
# Only the appliance's own files are installed: kiv, its manual page and its
# bash completion. kiv-sandbox, kiv-docgen, the static library and the test
# programs are build and test tools and have no install rule; the package test
# checks the exact file list so that a stray rule shows up.
#
# kiv goes to sbin: it is an administration tool that only root can use as
# intended (it prepares root-owned configuration files, hands them to the
# service account and restarts a system service), and sbin is where such tools
# live, on root's PATH but not on ordinary users'.
include(GNUInstallDirs)

install(TARGETS kiv RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${KIV_MAN_PAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# bash-completion loads completions/<command> on first use of the command.
install(FILES ${KIV_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kiv)

# CPack DEB: kiv_<version>_<arch>.deb.
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE KIV_DEB_ARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT KIV_DEB_ARCH)
  set(KIV_DEB_ARCH amd64)
endif()
set(KIV_PACKAGE_MAINTAINER "kiv maintainers <kiv@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kiv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configuration tool of the Lumtra appliance")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "kiv initialises the appliance's encrypted configuration, connects it to a Drovik cloud management\n"
  "server over AMQP or MQTT, moves the configuration between appliances and manages Kubernetes\n"
  "cluster addresses and upgrades through the local management service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "kiv_${PROJECT_VERSION}_${KIV_DEB_ARCH}.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KIV_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KIV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps turns every library the binary needs into the Debian package
# that ships it, at the version the build linked against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer script runs useradd.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
