# What `cmake --install` puts beside the two programs, and the Debian
# package built from it by `cpack -G DEB` (scripts/package does both).
include(GNUInstallDirs)

install(FILES
  ${PROJECT_SOURCE_DIR}/docs/quillon-filter.cfg
  ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Manual pages go in compressed, as Debian has them; without gzip, plain.
find_program(QF_GZIP gzip)
set(qf_man_pages quillon-filter.8 quillon-filter-preview.1)
set(qf_man_outputs)
foreach(page ${qf_man_pages})
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
  set(source ${PROJECT_SOURCE_DIR}/docs/${page})
  if(QF_GZIP)
    set(output ${PROJECT_BINARY_DIR}/docs/${page}.gz)
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/docs
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${PROJECT_BINARY_DIR}/docs/${page}
      COMMAND ${QF_GZIP} -9nf ${PROJECT_BINARY_DIR}/docs/${page}
      DEPENDS ${source}
      COMMENT "Compressing ${page}"
      VERBATIM)
    list(APPEND qf_man_outputs ${output})
  else()
    set(output ${source})
  endif()
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
if(qf_man_outputs)
  add_custom_target(qf_man_pages ALL DEPENDS ${qf_man_outputs})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillon-filter)
set(CPACK_PACKAGE_VENDOR "Quorvel Software GmbH")
set(CPACK_PACKAGE_CONTACT "Quorvel Software GmbH <support@quorvel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "header-rewriting content-filter helper for the Tessmark mail server")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "quillon-filter runs as a helper of the Tessmark mail server and rewrites the\n\
header block of each queued message so that the server's branding and internal\n\
host names no longer show: it strips configured headers, brands Received\n\
headers, replaces the server's Message-ID prefix, removes or replaces a naming\n\
X-Mailer header and maps internal host names to public ones.\n\
quillon-filter-preview shows what it does to your own messages first.")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quorvel.example")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Run-time dependencies come from the shared libraries the programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
