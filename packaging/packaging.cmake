# The Debian package: `cpack -G DEB` in the build folder turns the install()
# rules (the one list of what ships) into brasswick_VERSION_ARCH.deb.
# Dependencies come from the shared libraries the program and the effect
# module link (dpkg-shlibdeps), plus ffmpeg, which clips are read and
# written through.
set(CPACK_PACKAGE_NAME brasswick)
set(CPACK_PACKAGE_VENDOR "BRASSWICK")
# The maintainer of the package and its changelog: a real address for a
# release (-DBWK_PACKAGE_MAINTAINER="Name <mail>"); lintian calls localhost bogus.
set(BWK_PACKAGE_MAINTAINER "BRASSWICK engineers <brasswick@localhost>" CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGE_CONTACT "${BWK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "film emulation for stills, image sequences and clips")
# The extended description: CPack puts the summary above it.
set(CPACK_PACKAGE_DESCRIPTION
    "brasswick renders pictures through a film-emulation effect (channel
offsets, halation and bloom, tone squash, glue, print and grain), with
built-in looks, a browser look editor with a live preview, .cube LUT
export, OpenColorIO colour management and a Slurm farm mode. Stills,
numbered sequences and clips (through ffmpeg, keeping codec, depth and
sound) are rendered with the same effect module a host application loads.")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# The copyright file and the changelog every Debian package carries.
set(BWK_DOC_DIR share/doc/brasswick)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${BWK_DOC_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
set(changelog_gz ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
                   COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/changelog > ${changelog_gz}
                   DEPENDS ${CMAKE_BINARY_DIR}/changelog)
add_custom_target(brasswick_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${changelog_gz} DESTINATION ${BWK_DOC_DIR})

include(CPack)
