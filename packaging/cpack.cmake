# The Debian package: both programs and their manual pages under /usr. The
# dependencies are read off the built programs by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cih-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The quarnel and dervane developers")
set(CPACK_PACKAGE_CONTACT "The quarnel and dervane developers <maintainers@kelvaro.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find and remove the CIH virus in Windows PE32 programs")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Two command-line programs that find the Win95.CIH virus in Windows PE32\n"
    "executables (on mounted Windows 9x disks and disk images, CD archives and\n"
    "collections of old software) and remove it in place.\n"
    "\n"
    "quarnel is a batch scanner: it reports infected programs in a directory\n"
    "tree and, with -c, removes the virus's entry code.\n"
    "\n"
    "dervane is an interactive cleaner: it walks a tree, asks or cleans without\n"
    "asking, and restores an infected program to its original bytes.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "http://www.kelvaro.example/")
set(CPACK_OUTPUT_FILE_PREFIX packages)
include(CPack)
