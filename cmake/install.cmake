# What `cmake --install` puts where, and the man pages it installs.
#
# Linux (and any Unix), under the prefix:
#   bin/velliq-render, bin/velliq-info, bin/velliq-noise
#   lib/velliq/Velliq.vxx                 (the tools look for it in ../lib/velliq/)
#   share/man/man1/<tool>.1.gz            (help2man, from each tool's --help and --version)
#   share/bash-completion/completions/<tool>
#   share/doc/velliq/{README.md,LICENSE,copyright,changelog.gz}
# Windows: one flat folder, the module beside the tools (where they look for
# it first) with README.md and LICENSE; CPack zips it.
#
# Every rule names its install component, and each component is one .deb
# (cmake/package.cmake): "velliq" (all of the above: tools, module, man
# pages, completion, docs) and "python" (python/CMakeLists.txt: the velliq
# Python package and velliq-farm, with their man page, completion and docs
# under share/doc/python3-velliq/). `cmake --install` without --component
# installs both. More files: add install() rules with COMPONENT anywhere in
# the tree. Run-time dependencies that dpkg-shlibdeps cannot see (an
# interpreter, a Python module) go on the global property
# VELLIQ_DEB_DEPENDS_<component> (see cmake/package.cmake); commands that
# are no targets here get man pages and completion through VELLIQ_COMMANDS
# (below).

# Directories made by the install are 0755 whatever the umask, as packages
# want them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(VELLIQ_TOOLS velliq-render velliq-info velliq-noise)
set(_velliq_tools)
foreach(tool IN LISTS VELLIQ_TOOLS)
  if(TARGET ${tool})
    list(APPEND _velliq_tools ${tool})
  endif()
endforeach()

# A loaded module needs no execute bit: installed like any shared object.
set(_velliq_module_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

if(WIN32)
  install(TARGETS ${_velliq_tools} RUNTIME DESTINATION . COMPONENT velliq)
  install(TARGETS velliq_module LIBRARY DESTINATION . RUNTIME DESTINATION . COMPONENT velliq)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .
          COMPONENT velliq)
  return()
endif()

# Who answers for the package (the changelog's and the .deb's maintainer).
set(VELLIQ_MAINTAINER "The Velliq developers <velliq@example.org>")
set(VELLIQ_INSTALL_MODULEDIR lib/velliq)
set(VELLIQ_INSTALL_DOCDIR share/doc/velliq)
set(VELLIQ_INSTALL_MANDIR share/man/man1)
set(VELLIQ_INSTALL_COMPLETIONDIR share/bash-completion/completions)

install(TARGETS ${_velliq_tools} RUNTIME DESTINATION bin COMPONENT velliq)
install(TARGETS velliq_module LIBRARY DESTINATION ${VELLIQ_INSTALL_MODULEDIR}
        PERMISSIONS ${_velliq_module_permissions} COMPONENT velliq)

# Documentation, with the copyright file and changelog a Debian package has.
set(_velliq_pkg ${PROJECT_SOURCE_DIR}/dist)
set(_velliq_gen ${PROJECT_BINARY_DIR}/generated/dist)
configure_file(${_velliq_pkg}/debian/changelog.in ${_velliq_gen}/changelog @ONLY)
find_program(VELLIQ_GZIP gzip REQUIRED)
# -n: no name or time stamp in the header, so a rebuild gives the same bytes.
add_custom_command(
  OUTPUT ${_velliq_gen}/changelog.gz
  COMMAND ${VELLIQ_GZIP} -9nkf ${_velliq_gen}/changelog
  DEPENDS ${_velliq_gen}/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(velliq_changelog ALL DEPENDS ${_velliq_gen}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
              ${_velliq_pkg}/debian/copyright ${_velliq_gen}/changelog.gz
        DESTINATION ${VELLIQ_INSTALL_DOCDIR} COMPONENT velliq)
# Every Debian package carries its own copyright file and changelog.
if(TARGET velliq_native)
  install(FILES ${_velliq_pkg}/debian/copyright ${_velliq_gen}/changelog.gz
          DESTINATION share/doc/python3-velliq COMPONENT python)
endif()

# Commands that are no targets of this tree (a Python entry point) get a man
# page and completion too when their folder names them, before this file runs:
#   set_property(GLOBAL APPEND PROPERTY VELLIQ_COMMANDS "NAME=PROGRAM")
# PROGRAM is a file in the build tree that runs NAME (--help, --version), and
# dist/man/NAME.h2m holds its NAME line. Targets that make PROGRAM go on
# VELLIQ_COMMAND_DEPENDS; the install component of NAME's page and
# completion on VELLIQ_COMMAND_COMPONENT_NAME (default velliq).
get_property(_velliq_commands GLOBAL PROPERTY VELLIQ_COMMANDS)
get_property(_velliq_command_depends GLOBAL PROPERTY VELLIQ_COMMAND_DEPENDS)
set(_velliq_command_names)
foreach(entry IN LISTS _velliq_commands)
  string(REGEX REPLACE "=.*" "" _name "${entry}")
  list(APPEND _velliq_command_names ${_name})
endforeach()

# One completion script serves every tool; bash-completion loads it by the
# name of the command being completed.
function(velliq_command_component name out)
  get_property(_component GLOBAL PROPERTY VELLIQ_COMMAND_COMPONENT_${name})
  if(NOT _component)
    set(_component velliq)
  endif()
  set(${out} ${_component} PARENT_SCOPE)
endfunction()
foreach(tool IN LISTS _velliq_tools _velliq_command_names)
  velliq_command_component(${tool} _component)
  install(FILES ${_velliq_pkg}/bash-completion/velliq DESTINATION ${VELLIQ_INSTALL_COMPLETIONDIR}
          RENAME ${tool} COMPONENT ${_component})
endforeach()

# Man pages: help2man runs each tool's --help and --version at build time and
# adds the sections in dist/man/<tool>.h2m (the NAME line among them). A
# cross build cannot run its tools, so it has no man pages.
if(CMAKE_CROSSCOMPILING)
  return()
endif()
find_program(VELLIQ_HELP2MAN help2man)
if(NOT VELLIQ_HELP2MAN)
  message(WARNING "help2man not found (scripts/setup.sh installs it): no man pages")
  return()
endif()
# The pages are dated by the changelog's latest entry, as Debian builds date
# theirs (SOURCE_DATE_EPOCH), not by the day of the build: the same sources
# give the same pages.
file(STRINGS ${_velliq_gen}/changelog _velliq_signed REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- .*>  " "" _velliq_release_date "${_velliq_signed}")
execute_process(COMMAND date -u -d "${_velliq_release_date}" +%s
                OUTPUT_VARIABLE _velliq_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _velliq_date_rc ERROR_QUIET)
if(NOT _velliq_date_rc EQUAL 0 OR NOT _velliq_epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "cannot read the date of the changelog's latest entry: '${_velliq_release_date}'")
endif()
set(VELLIQ_MAN_PAGES)
foreach(tool IN LISTS _velliq_tools)
  set(_page ${PROJECT_BINARY_DIR}/man/${tool}.1)
  add_custom_command(
    OUTPUT ${_page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${_velliq_epoch}
            ${VELLIQ_HELP2MAN} --no-info --section=1
            --include=${_velliq_pkg}/man/${tool}.h2m
            --output=${_page} $<TARGET_FILE:${tool}>
    COMMAND ${VELLIQ_GZIP} -9nkf ${_page}
    DEPENDS ${tool} ${_velliq_pkg}/man/${tool}.h2m
    COMMENT "Writing the man page of ${tool}"
    VERBATIM)
  list(APPEND VELLIQ_MAN_PAGES ${_page}.gz)
  install(FILES ${_page}.gz DESTINATION ${VELLIQ_INSTALL_MANDIR} COMPONENT velliq)
endforeach()
foreach(entry IN LISTS _velliq_commands)
  string(REGEX REPLACE "=.*" "" _name "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" _program "${entry}")
  set(_page ${PROJECT_BINARY_DIR}/man/${_name}.1)
  add_custom_command(
    OUTPUT ${_page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${_velliq_epoch}
            ${VELLIQ_HELP2MAN} --no-info --section=1
            --include=${_velliq_pkg}/man/${_name}.h2m
            --output=${_page} ${_program}
    COMMAND ${VELLIQ_GZIP} -9nkf ${_page}
    DEPENDS ${_velliq_command_depends} ${_program} ${_velliq_pkg}/man/${_name}.h2m
    COMMENT "Writing the man page of ${_name}"
    VERBATIM)
  list(APPEND VELLIQ_MAN_PAGES ${_page}.gz)
  velliq_command_component(${_name} _component)
  install(FILES ${_page}.gz DESTINATION ${VELLIQ_INSTALL_MANDIR} COMPONENT ${_component})
endforeach()
add_custom_target(velliq_man ALL DEPENDS ${VELLIQ_MAN_PAGES})
