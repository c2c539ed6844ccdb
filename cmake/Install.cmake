# Installation and the Debian package.
#
# Only the appliance's own files are installed: kiv, its manual page, its bash
# completion, and the copyright, changelog and lintian overrides of the package.
# kiv-sandbox, kiv-docgen, the static library and the test programs are build
# and test tools and have no install rule; the package test checks the exact
# file list so that a stray rule shows up.
#
# kiv goes to sbin: it is an administration tool that only root can use as
# intended (it prepares root-owned configuration files, hands them to the
# service account and restarts a system service), and sbin is where such tools
# live, on root's PATH but not on ordinary users'.
include(GNUInstallDirs)

install(TARGETS kiv RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# Stripped as Debian's dh_strip does: symbols not needed for relocation and the
# .comment and .note sections go; CPack's own strip keeps those sections.
find_program(KIV_STRIP NAMES strip REQUIRED)
install(CODE "execute_process(COMMAND \"${KIV_STRIP}\" --remove-section=.comment --remove-section=.note
                                      --strip-unneeded
                                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/kiv\"
                              COMMAND_ERROR_IS_FATAL ANY)")
# Section 8: kiv is a system administration command (it lives in sbin).
install(FILES ${KIV_MAN_PAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# bash-completion loads completions/<command> on first use of the command.
install(FILES ${KIV_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kiv)

# What Debian policy asks of every package: the copyright file and the
# changelog, compressed as dpkg and lintian expect it.
set(KIV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/kiv)
set(KIV_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${KIV_CHANGELOG_GZ}
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${KIV_CHANGELOG_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  VERBATIM)
add_custom_target(kiv-changelog ALL DEPENDS ${KIV_CHANGELOG_GZ})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${KIV_CHANGELOG_GZ} DESTINATION ${KIV_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME kiv)

# CPack DEB: kiv_<version>-<revision>_<arch>.deb. The Debian revision marks the
# package as a packaging of kiv <version> (not a native Debian package), which
# is why its changelog is changelog.Debian.gz; packaging/debian/changelog has
# an entry for every version-revision that is built.
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE KIV_DEB_ARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT KIV_DEB_ARCH)
  set(KIV_DEB_ARCH amd64)
endif()
set(KIV_DEB_REVISION 1 CACHE STRING "Debian revision of the package")
set(KIV_DEB_VERSION ${PROJECT_VERSION}-${KIV_DEB_REVISION})
set(KIV_PACKAGE_MAINTAINER "Tarsel Lumtra appliance team <kiv@tarsel.com>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kiv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KIV_DEB_REVISION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configuration tool of the Lumtra appliance")
# Lines of the long description stay within 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "kiv initialises the appliance's encrypted configuration, connects it to a\n"
  "Drovik cloud management server over AMQP or MQTT, moves the configuration\n"
  "between appliances and manages Kubernetes cluster addresses and upgrades\n"
  "through the local management service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME "kiv_${KIV_DEB_VERSION}_${KIV_DEB_ARCH}.deb")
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
