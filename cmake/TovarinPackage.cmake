# Install layout and the Debian package (scripts/package runs CPack on a
# release build). The program looks for its resources in ../share/tovarin
# beside its own folder, so the build tree gets the same layout.
include(GNUInstallDirs)

set(TOVARIN_RESOURCES ${CMAKE_SOURCE_DIR}/resources/logo.ico
  ${CMAKE_SOURCE_DIR}/resources/reconnect_sound.mp3)
foreach(res IN LISTS TOVARIN_RESOURCES)
  get_filename_component(name ${res} NAME)
  configure_file(${res} ${CMAKE_BINARY_DIR}/share/tovarin/${name} COPYONLY)
endforeach()

set(PKG ${CMAKE_SOURCE_DIR}/packaging)
set(PKG_OUT ${CMAKE_BINARY_DIR}/packaging)
set(TOVARIN_APP_ID org.tovarin.tovarin)

# The changelog's newest entry must be the project's version, and gives the
# release date of the metainfo.
file(STRINGS ${PKG}/changelog changelog_lines)
list(GET changelog_lines 0 changelog_head)
if(NOT changelog_head MATCHES "^tovarin \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not version ${PROJECT_VERSION}")
endif()
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^ -- .*  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    set(day ${CMAKE_MATCH_1})
    set(month_name ${CMAKE_MATCH_2})
    set(year ${CMAKE_MATCH_3})
    break()
  endif()
endforeach()
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months "${month_name}" month)
if(month LESS 0)
  message(FATAL_ERROR "packaging/changelog: no date in the newest entry's trailer")
endif()
math(EXPR month "${month} + 1")
string(LENGTH "${day}" day_len)
if(day_len EQUAL 1)
  set(day "0${day}")
endif()
if(month LESS 10)
  set(month "0${month}")
endif()
set(RELEASE_DATE "${year}-${month}-${day}")

configure_file(${PKG}/${TOVARIN_APP_ID}.metainfo.xml ${PKG_OUT}/${TOVARIN_APP_ID}.metainfo.xml @ONLY)
configure_file(${PKG}/tovarin.1 ${PKG_OUT}/tovarin.1 @ONLY)
# Compressed as Debian wants them: best compression, no name or time stored.
add_custom_command(OUTPUT ${PKG_OUT}/tovarin.1.gz
  COMMAND gzip -9n -c ${PKG_OUT}/tovarin.1 > ${PKG_OUT}/tovarin.1.gz
  DEPENDS ${PKG_OUT}/tovarin.1 VERBATIM)
add_custom_command(OUTPUT ${PKG_OUT}/changelog.gz
  COMMAND gzip -9n -c ${PKG}/changelog > ${PKG_OUT}/changelog.gz
  DEPENDS ${PKG}/changelog VERBATIM)
add_custom_target(tovarin_docs ALL DEPENDS ${PKG_OUT}/tovarin.1.gz ${PKG_OUT}/changelog.gz)

install(TARGETS tovarin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TOVARIN_RESOURCES} DESTINATION ${CMAKE_INSTALL_DATADIR}/tovarin)
install(FILES ${PKG}/${TOVARIN_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PKG_OUT}/${TOVARIN_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${PKG}/icons/tovarin-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME tovarin.png)
endforeach()
install(FILES ${PKG}/icons/tovarin.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PKG_OUT}/tovarin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PKG}/copyright ${PKG_OUT}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovarin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tovarin maintainers")
set(CPACK_PACKAGE_CONTACT "Tovarin maintainers <maintainers@users.noreply.c-seed-0e8d5bb9.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "many live SSH, Telnet, serial and FTP sessions in one window")
set(CPACK_PACKAGE_DESCRIPTION
  "Tovarin is a remote control center for operators who look after many machines
at once. One window holds any number of live sessions, shown in a grid of four
panes or one at a time: SSH with a shell, a two-pane SFTP file manager, live
server figures and automatic reconnection; Telnet and serial line terminals;
and FTP/FTPS folder browsers. Saved connections are kept encrypted under a
random key in the user's home folder.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the libraries the program links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Fonts are no linked library: the session list's emoji and the terminals' text.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
