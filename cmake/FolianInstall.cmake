# Installing a host for the desktop. `cmake --install <build> --prefix <prefix>`
# lays out, for a host whose configuration has the identifier <id>, the app's
# home <prefix>/lib/<id> (the layout the updater keeps to, see
# src/services/updater/layout.h):
#
#   <home>/<executable> -> current/<executable>
#   <home>/current -> app-installed     the app folder: an update makes a new
#                                       copy beside it and renames a new link
#                                       over "current"
#   <home>/app-installed/<executable>   the copy, and its marker: the updater
#   <home>/app-installed/.folian-bundle installs only where a marker is (never
#                                       into a build tree); it records the
#                                       identifier and the version
#   <home>/.folian-install.lock         taken by a running installation
#   <prefix>/bin/<command>              a link to <home>/<executable>
#   <prefix>/share/applications/<id>.desktop
#   <prefix>/share/icons/hicolor/{32x32,128x128,256x256}/apps/<id>.png
#   <prefix>/share/icons/hicolor/scalable/apps/<id>.svg
#
# (an app folder of the earlier layout, the executable and the marker directly
# in <home>, becomes this layout), then refreshes the applications folder's cache (update-desktop-database, when
# present) and, for a prefix under $HOME only, makes the entry the user's
# handler of the configuration's URL schemes (xdg-mime), so that xdg-open of a
# link starts the installed host. Installing into DESTDIR (a staging tree for a
# package) leaves both to the package's own scripts.
#
#   folian_install_host(TARGET folian CONFIG config/host.json COMMAND folian
#                       COMPONENT folian [EXCLUDE_FROM_ALL])
#
# A test variant passes EXCLUDE_FROM_ALL, so a plain install puts only the real
# host in place, and the test installs its variant alone with
# `cmake --install <build> --prefix <tmp> --component <component>`.

# The marker that the updater looks for, the copy's name and the lock (the
# constants of src/services/updater/layout.h; a unit test holds them equal).
set(FOLIAN_BUNDLE_MARKER ".folian-bundle")
set(FOLIAN_INSTALLED_COPY "app-installed")
set(FOLIAN_INSTALL_LOCK ".folian-install.lock")
set(FOLIAN_ICON_DIR ${CMAKE_CURRENT_LIST_DIR}/../config/icons)

function(folian_install_host)
  cmake_parse_arguments(I "EXCLUDE_FROM_ALL" "TARGET;CONFIG;COMMAND;COMPONENT" "" ${ARGN})
  if(NOT I_TARGET OR NOT I_CONFIG OR NOT I_COMMAND OR NOT I_COMPONENT)
    message(FATAL_ERROR "folian_install_host needs TARGET, CONFIG, COMMAND and COMPONENT")
  endif()
  get_filename_component(config "${I_CONFIG}" ABSOLUTE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${config}")
  file(READ "${config}" json)
  string(JSON id GET "${json}" identifier)
  set(exclude)
  if(I_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  string(JSON version ERROR_VARIABLE no_version GET "${json}" version)
  set(app_folder lib/${id}/${FOLIAN_INSTALLED_COPY})

  install(TARGETS ${I_TARGET} RUNTIME DESTINATION ${app_folder} COMPONENT ${I_COMPONENT} ${exclude})
  set(marker "${CMAKE_CURRENT_BINARY_DIR}/${I_TARGET}.bundle-marker")
  if(no_version)
    file(CONFIGURE OUTPUT "${marker}" CONTENT "${id}\n")
  else()
    file(CONFIGURE OUTPUT "${marker}" CONTENT "${id}\nversion=${version}\n")
  endif()
  install(FILES "${marker}" DESTINATION ${app_folder} RENAME ${FOLIAN_BUNDLE_MARKER}
          COMPONENT ${I_COMPONENT} ${exclude})
  foreach(icon 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png)
    string(REPLACE ":" ";" icon "${icon}")
    list(GET icon 0 size)
    list(GET icon 1 file)
    install(FILES "${FOLIAN_ICON_DIR}/${file}" DESTINATION share/icons/hicolor/${size}/apps RENAME ${id}.png
            COMPONENT ${I_COMPONENT} ${exclude})
  endforeach()
  install(FILES "${FOLIAN_ICON_DIR}/icon.svg" DESTINATION share/icons/hicolor/scalable/apps RENAME ${id}.svg
          COMPONENT ${I_COMPONENT} ${exclude})

  # The entry, the link and the registration need the prefix of the install,
  # known only when it runs.
  set(FOLIAN_I_ID "${id}")
  set(FOLIAN_I_CONFIG "${config}")
  set(FOLIAN_I_COMMAND "${I_COMMAND}")
  set(template "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/FolianInstallDesktop.cmake.in")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${template}")
  file(READ "${template}" script)
  string(CONFIGURE "${script}" script @ONLY)
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/${I_TARGET}-install-desktop.cmake")
  file(GENERATE OUTPUT "${generated}" CONTENT "${script}")
  install(SCRIPT "${generated}" COMPONENT ${I_COMPONENT} ${exclude})
  add_dependencies(${I_TARGET} folian_desktop_entry)
endfunction()
