# Packages of what `cmake --install` installs (cmake/install.cmake):
#   Linux:   velliq_<version>_amd64.deb, installed under /usr, its run-time
#            dependencies computed by dpkg-shlibdeps from the binaries
#   Windows: velliq-<version>-windows-x86_64.zip, one flat folder
# Build them with `cpack --preset linux` / `cpack --preset windows` after the
# build (or `cmake --build --preset linux --target package`).
#
# A dependency dpkg-shlibdeps cannot see (an interpreter, a Python module)
# is added from anywhere in the tree with
#   set_property(GLOBAL APPEND PROPERTY VELLIQ_DEB_DEPENDS "python3-numpy")
# This file is included last, so every such line has run by then.

set(CPACK_PACKAGE_NAME velliq)
set(CPACK_PACKAGE_VENDOR "The Velliq developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "thresholded median filter effect for compositing hosts")
set(CPACK_PACKAGE_DESCRIPTION
    "Velliq is an image-effect plug-in that cleans dust, dead pixels and impulse
noise out of 8-bit and 16-bit RGBA frames with a thresholded median filter:
a pixel is replaced by the median of its neighbourhood only where it differs
from it by more than the threshold. This package holds the Linux module and
the command-line tools that render PNG, PAM and TIFF frames and sequences
through it (velliq-render), list a module's registration data (velliq-info)
and make test frames (velliq-noise).")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME velliq-${PROJECT_VERSION}-windows-x86_64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELLIQ_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # No ldconfig scripts for the module (see the script).
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_without_ldconfig.cmake)
  get_property(_velliq_deb_depends GLOBAL PROPERTY VELLIQ_DEB_DEPENDS)
  if(_velliq_deb_depends)
    list(JOIN _velliq_deb_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
  endif()
endif()

include(CPack)
