# Run by CPack once it has installed into its staging folder, before it
# builds a package. For the Debian package: the man pages compressed as
# Debian wants (gzip -9n: no name, no time stamp, so the same bytes every
# time), the copyright file in Debian's machine-readable form, which carries
# the licence in place of LICENSE, and the Debian changelog. The version is
# one without a Debian revision, so the changelog is named changelog.gz.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(usr ${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(doc ${usr}/${CPACK_LIVEFIR_DOCDIR})

function(gzip_into source target)
  execute_process(COMMAND gzip -9n -c ${source} OUTPUT_FILE ${target} COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD ${target} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

file(GLOB_RECURSE pages ${usr}/${CPACK_LIVEFIR_MANDIR}/*.[1-9])
foreach(page IN LISTS pages)
  gzip_into(${page} ${page}.gz)
  file(REMOVE ${page})
endforeach()

file(REMOVE ${doc}/LICENSE)
file(COPY_FILE ${CPACK_LIVEFIR_DEBIAN_DIR}/copyright ${doc}/copyright)
gzip_into(${CPACK_LIVEFIR_DEBIAN_DIR}/changelog ${doc}/changelog.gz)
