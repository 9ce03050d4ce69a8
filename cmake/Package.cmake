# SPDX-License-Identifier: ISC
# `make package`: the krv-tools Debian package, made by CPack's DEB generator
# from whatever the tools component installs (krv-sign, its manual pages, the
# check's systemd units, and any tool added to the component later), plus the
# files Debian requires of every package (the debian component).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME krv-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools debian)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # krv-tools_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_NAME krv-tools)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends worked out by dpkg-shlibdeps
set(CPACK_STRIP_FILES ON)
set(KRV_PACKAGE_MAINTAINER "krv maintainers <krv@example.org>"
    CACHE STRING "Maintainer field of the krv-tools package")
set(CPACK_PACKAGE_CONTACT "${KRV_PACKAGE_MAINTAINER}")
set(KRV_PACKAGE_HOMEPAGE "https://krv.example.org/"
    CACHE STRING "Homepage field of the krv-tools package")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KRV_PACKAGE_HOMEPAGE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "release and check tools for krv installations")
# CPack puts the summary on the first line and this text, indented, below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "krv-sign writes and checks the signature file krv.sig of an installation of
the krv launcher: the keyed SHA3-256 signatures of every file the launcher
proves before it starts the application as root. krv-sign --check reports
every file that would stop a launch, also as JSON lines.
.
krv-bundle lays out a Perl program, with what it loads outside Perl's core,
as a signed installation of the launcher, which it ships in /usr/lib/krv.
.
The package also ships krv-check@.service and krv-check@.timer, a daily check
of one installation per instance whose result lands in the journal, and
krv-check-mail@.service, which mails the report of a failed check.")
# krv-bundle's Perl modules, beside what dpkg-shlibdeps finds; readelf names
# the system libraries of the XS objects it copies.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libmodule-scandeps-perl, libdigest-sha3-perl")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "binutils")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Debian keeps manual pages and changelogs compressed; the plain install
# keeps them as they are.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_compress.cmake)
# The instances an administrator enabled are not the package's files: these
# scripts stop and disable them on remove and drop their state on purge, so
# that nothing of the check keeps running once the package is gone.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(KRV_DOC_DIR share/doc/krv-tools)
configure_file(${CMAKE_CURRENT_LIST_DIR}/package_changelog.in
               ${CMAKE_BINARY_DIR}/package/changelog @ONLY)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/package_copyright DESTINATION ${KRV_DOC_DIR}
        RENAME copyright COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_BINARY_DIR}/package/changelog DESTINATION ${KRV_DOC_DIR}
        COMPONENT debian EXCLUDE_FROM_ALL)
include(CPack)
