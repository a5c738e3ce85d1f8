# Run by cpack once the package's files are staged: every manual page the
# install rules installed is gzipped, as Debian keeps them, and the
# copyright file and the changelog go beside the package's other documents.
set(stage ${CPACK_TEMPORARY_DIRECTORY})
set(doc ${stage}/usr/share/doc/${CPACK_PACKAGE_NAME})

# gzipfile FILE: FILE.gz in its place, with no name or time in it
function(gzipfile file)
  execute_process(COMMAND gzip -9n ${file} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not gzip ${file}")
  endif()
endfunction()

file(GLOB_RECURSE pages ${stage}/usr/share/man/*)
foreach(page ${pages})
  gzipfile(${page})
endforeach()

file(MAKE_DIRECTORY ${doc})
configure_file(${CPACK_MKFATIMG_PACKAGE_FILES}/copyright ${doc}/copyright COPYONLY)
# the build's time, or SOURCE_DATE_EPOCH's
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CPACK_MKFATIMG_PACKAGE_FILES}/changelog.in ${doc}/changelog @ONLY)
gzipfile(${doc}/changelog)
