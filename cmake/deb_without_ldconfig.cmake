# Run by CPack after it built the .deb (CPACK_POST_BUILD_SCRIPTS).
#
# CPack gives every package with a shared object under /usr/lib a postinst
# and a postrm that run ldconfig. Ours is the effect module in
# /usr/lib/velliq/, which the tools load by its path, never through the
# dynamic linker's cache, so the calls only rewrite /etc/ld.so.cache for
# nothing; and a package with a postrm stays behind in dpkg's
# "config-files" state after `dpkg -r` until it is purged. This rebuilds the
# package without those two scripts when they are CPack's ldconfig calls and
# nothing else; any other maintainer script is kept.
find_program(_dpkg_deb dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${_dpkg_deb} --raw-extract ${deb} ${tree} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not unpack ${deb}")
  endif()
  set(changed FALSE)
  foreach(script postinst postrm)
    set(path ${tree}/DEBIAN/${script})
    if(EXISTS ${path})
      file(READ ${path} text)
      string(REGEX REPLACE "[ \t\n]+" " " text "${text}")
      if(text MATCHES "^#!/bin/sh set -e if \\[ \"\\$1\" = \"[a-z]+\" \\]; then ldconfig fi ?$")
        file(REMOVE ${path})
        set(changed TRUE)
      endif()
    endif()
  endforeach()
  if(changed)
    execute_process(COMMAND ${_dpkg_deb} --root-owner-group --build ${tree} ${deb}
                    OUTPUT_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-deb could not rebuild ${deb}")
    endif()
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
