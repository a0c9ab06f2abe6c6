# Run by `cmake --install` (see CMakeLists.txt): makes the command's link under bin and the menu's entry
# for the prefix of this install, and installs both (file(INSTALL) heeds DESTDIR and lists them in
# install_manifest.txt).
foreach(dir BINDIR APPDIR DATADIR)
  if(IS_ABSOLUTE "${VINTREL_${dir}}")
    set(${dir} "${VINTREL_${dir}}")
  else()
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${VINTREL_${dir}}")
  endif()
endforeach()
file(REMOVE_RECURSE "${VINTREL_STAGING}")
file(MAKE_DIRECTORY "${VINTREL_STAGING}")

# Relative, so the installed tree works where it is moved or staged (DESTDIR); the program resolves it
# through /proc/self/exe and finds its module and server beside the executable.
file(RELATIVE_PATH target "${BINDIR}" "${APPDIR}/Vintrel")
file(CREATE_LINK "${target}" "${VINTREL_STAGING}/vintrel" SYMBOLIC)
file(INSTALL DESTINATION "${BINDIR}" TYPE PROGRAM FILES "${VINTREL_STAGING}/vintrel")

# Exec= holds the command's full path: the prefix need not be on the PATH. A path of more than plain
# letters is quoted, and escaped twice, as the desktop entry's Exec key reads it: first within the quotes,
# then as a string value.
set(exec "${BINDIR}/vintrel")
if(exec MATCHES "[\n\r]")
  message(FATAL_ERROR "the desktop entry cannot name a command whose path holds a line break: ${exec}")
endif()
if(NOT exec MATCHES "^[A-Za-z0-9/._+-]+$")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
  string(REPLACE "\\" "\\\\" exec "\"${exec}\"")
endif()
string(REPLACE "%" "%%" VINTREL_EXEC "${exec}")
configure_file("${VINTREL_ENTRY_TEMPLATE}" "${VINTREL_STAGING}/${VINTREL_APP_ID}.desktop" @ONLY)
file(INSTALL DESTINATION "${DATADIR}/applications" TYPE FILE
     FILES "${VINTREL_STAGING}/${VINTREL_APP_ID}.desktop")
