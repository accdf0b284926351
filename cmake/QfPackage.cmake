# What `cmake --install` puts beside the two programs, and the Debian
# package built from it by `cpack -G DEB` (scripts/package does both).
include(GNUInstallDirs)

install(FILES
  ${PROJECT_SOURCE_DIR}/docs/quillon-filter.cfg
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Every guide under docs/, in docs/ as in the source tree, so that the
# README's links and theirs work in the installed copy too (the package
# test follows them there).
file(GLOB qf_guides CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${qf_guides} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# The log rotation. /etc whatever the prefix: logrotate reads only
# /etc/logrotate.d. The package marks it a conffile (below).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillon-filter.logrotate
  DESTINATION ${QF_LOGROTATE_DIR}
  RENAME ${QF_LOGROTATE_NAME})

# The changelog's newest entry must name this version, or the package would
# ship a history that stops one release short.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog qf_changelog_top LIMIT_COUNT 1)
string(REPLACE "." "\\." qf_version_pattern ${PROJECT_VERSION})
if(NOT qf_changelog_top MATCHES "^quillon-filter \\(${qf_version_pattern}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${qf_changelog_top}\"; "
                      "add an entry for version ${PROJECT_VERSION} at its top")
endif()

# The manual pages are templates: the configure step fills in the version
# set in project() and the date of the changelog's newest entry, so a new
# release is that line and a changelog entry, and nothing else.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog qf_changelog_trailer
     LIMIT_COUNT 1 REGEX "^ -- ")
set(qf_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
if(NOT qf_changelog_trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry ends with \"${qf_changelog_trailer}\", "
                      "not a \" -- NAME <ADDRESS>  DAY, DD MON YYYY HH:MM:SS ZONE\" line")
endif()
set(qf_day ${CMAKE_MATCH_1})
set(qf_year ${CMAKE_MATCH_3})
list(FIND qf_months ${CMAKE_MATCH_2} qf_month)
if(qf_month LESS 0)
  message(FATAL_ERROR "packaging/changelog: \"${CMAKE_MATCH_2}\" in \"${qf_changelog_trailer}\" is no month")
endif()
math(EXPR qf_month "${qf_month} + 1")
foreach(part qf_month qf_day)
  if(${part} MATCHES "^[0-9]$")
    set(${part} 0${${part}})
  endif()
endforeach()
set(QF_RELEASE_DATE ${qf_year}-${qf_month}-${qf_day})
set(qf_man_pages quillon-filter.8 quillon-filter-preview.1)
foreach(page IN LISTS qf_man_pages)
  configure_file(${PROJECT_SOURCE_DIR}/docs/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/packaging/changelog)

# Manual pages and the changelog go in compressed, as Debian has them
# (gzip -9n: no name or time stamp inside); without gzip, plain.
find_program(QF_GZIP gzip)
set(qf_compressed_outputs)
# qf_install_compressed(SOURCE NAME DESTINATION) installs SOURCE as NAME.gz.
function(qf_install_compressed source name destination)
  if(QF_GZIP)
    set(output ${PROJECT_BINARY_DIR}/docs/${name}.gz)
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/docs
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${PROJECT_BINARY_DIR}/docs/${name}
      COMMAND ${QF_GZIP} -9nf ${PROJECT_BINARY_DIR}/docs/${name}
      DEPENDS ${source}
      COMMENT "Compressing ${name}"
      VERBATIM)
    set(qf_compressed_outputs ${qf_compressed_outputs} ${output} PARENT_SCOPE)
    install(FILES ${output} DESTINATION ${destination})
  else()
    install(FILES ${source} DESTINATION ${destination} RENAME ${name})
  endif()
endfunction()
foreach(page IN LISTS qf_man_pages)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
  qf_install_compressed(${PROJECT_BINARY_DIR}/man/${page} ${page}
                        ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
qf_install_compressed(${PROJECT_SOURCE_DIR}/packaging/changelog changelog
                      ${CMAKE_INSTALL_DOCDIR})
if(qf_compressed_outputs)
  add_custom_target(qf_compressed_docs ALL DEPENDS ${qf_compressed_outputs})
endif()

# A stripped install (cpack, cmake --install --strip) also drops the
# compiler's .comment and .note sections, as Debian's packaging tools do.
find_program(QF_OBJCOPY NAMES ${CMAKE_OBJCOPY} objcopy)
if(QF_OBJCOPY)
  foreach(program quillon-filter quillon-filter-preview)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(
          COMMAND \"${QF_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${program}>\"
          COMMAND_ERROR_IS_FATAL ANY)
      endif()")
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillon-filter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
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
set(CPACK_DEBIAN_PACKAGE_SUGGESTS logrotate)
# conffiles: the logrotate rule is kept on remove and on upgrade when
# edited. postrm: tells at removal what is left behind.
file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "${QF_LOGROTATE_DIR}/${QF_LOGROTATE_NAME}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
