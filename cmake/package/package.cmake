# The Debian package of the tool, built in the build folder by
#   cpack -G DEB
# from what the install rules install, under /usr: the tool stripped, the
# libraries it needs found by dpkg-shlibdeps, and, added by debiandocs.cmake
# once the files are staged, every manual page gzipped, the copyright file
# and the changelog.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mkfatimg)
set(CPACK_PACKAGE_CONTACT "mkfatimg maintainers <maintainers@users.noreply.c-seed-bf8ffe53.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "build a bootable, partitioned FAT disk image from a definition file")
set(CPACK_PACKAGE_DESCRIPTION [[
mkfatimg turns an MBR, a boot sector, a boot manager and host files or
folders, named in a short definition file, into one disk image: an MBR or
GPT, a FAT12, FAT16 or FAT32 volume, and further partitions and raw blobs,
for BIOS, UEFI and U-Boot machines. It needs no root, gives the same bytes
for the same inputs, and writes a dependency file for make and ninja, a map
of the image and a block map for bmaptool.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debiandocs.cmake)
# where debiandocs.cmake finds the copyright file and the changelog's form
set(CPACK_MKFATIMG_PACKAGE_FILES ${CMAKE_CURRENT_LIST_DIR})
include(CPack)
