# Packages of what `cmake --install` installs (cmake/install.cmake):
#   Linux:   one .deb per install component, installed under /usr, the
#            run-time dependencies of each computed by dpkg-shlibdeps from
#            its own binaries:
#              velliq_<version>_amd64.deb          the tools, the module, man
#                                                  pages, completion (component velliq)
#              python3-velliq_<version>_amd64.deb  the Python package and
#                                                  velliq-farm (component python),
#                                                  using the velliq package's module
#   Windows: velliq-<version>-windows-x86_64.zip, one flat folder
# Build them with `cpack --preset linux` / `cpack --preset windows` after the
# build (or `cmake --build --preset linux --target package`).
#
# A dependency dpkg-shlibdeps cannot see (an interpreter, a Python module)
# is added from anywhere in the tree with
#   set_property(GLOBAL APPEND PROPERTY VELLIQ_DEB_DEPENDS_<component> "python3-numpy")
# and likewise VELLIQ_DEB_RECOMMENDS_<component>, VELLIQ_DEB_SUGGESTS_<component>.
# This file is included last, so every such line has run by then.

set(CPACK_PACKAGE_NAME velliq)
set(CPACK_PACKAGE_VENDOR "The Velliq developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(_velliq_summary "thresholded median filter effect for compositing hosts")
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
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${_velliq_summary})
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

  # One package per component; a build without the Python package makes
  # the velliq package alone.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING IGNORE)
  set(CPACK_COMPONENTS_ALL velliq)
  set(CPACK_DEBIAN_VELLIQ_PACKAGE_NAME velliq)
  # Each component's description starts with its own summary line (CPack
  # puts a package-wide summary first only when one is set, so none is).
  set(CPACK_COMPONENT_VELLIQ_DESCRIPTION "${_velliq_summary}\n${CPACK_PACKAGE_DESCRIPTION}")
  if(TARGET velliq_native)
    list(APPEND CPACK_COMPONENTS_ALL python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-velliq)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    # Byte-compiles the modules on installation and removes their bytecode
    # on removal, as Debian's Python packages do.
    set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
        ${PROJECT_SOURCE_DIR}/dist/debian/python3-velliq/postinst
        ${PROJECT_SOURCE_DIR}/dist/debian/python3-velliq/prerm)
    set(CPACK_COMPONENT_PYTHON_DESCRIPTION
        "thresholded median filter for numpy and Dask arrays
The velliq Python package renders numpy images through the Velliq effect
module and host of the velliq package, in the process and bit for bit as
velliq-render renders them. velliq.dask renders Dask arrays chunk by chunk
(images larger than memory) and frame sequences on a dask.distributed
cluster, which the velliq-farm command drives.")
  endif()
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} _upper)
    foreach(field DEPENDS RECOMMENDS SUGGESTS)
      get_property(_values GLOBAL PROPERTY VELLIQ_DEB_${field}_${component})
      if(component STREQUAL "velliq" AND field STREQUAL "DEPENDS")
        get_property(_legacy GLOBAL PROPERTY VELLIQ_DEB_DEPENDS)
        list(APPEND _values ${_legacy})
      endif()
      if(_values)
        list(JOIN _values ", " CPACK_DEBIAN_${_upper}_PACKAGE_${field})
      endif()
    endforeach()
  endforeach()
endif()

include(CPack)
