# Installation in the freedesktop layout (program, private GStreamer plugin,
# desktop entry, icons, AppStream metainfo) and a Debian package through CPack.
include(GNUInstallDirs)

set(VEKKO_RELEASE_DATE "2026-12-16" CACHE STRING "Date of this version's release (YYYY-MM-DD)")
set(VEKKO_PACKAGE_MAINTAINER "Vekko <packages@${VEKKO_SITE_HOST}>"
    CACHE STRING "Maintainer field of the Debian package")

# The desktop id: the maker's host reversed, each part made a valid component
# ("vekko.app" -> "app.vekko.Vekko"), so the desktop file, icon and metainfo agree.
string(TOLOWER "${VEKKO_SITE_HOST}" _vekko_host)
string(REPLACE "." ";" _vekko_host_parts "${_vekko_host}")
list(REVERSE _vekko_host_parts)
set(_vekko_id_parts)
foreach(_part IN LISTS _vekko_host_parts)
  string(REPLACE "-" "_" _part "${_part}")
  if(_part MATCHES "^[0-9]")
    string(PREPEND _part "_")
  endif()
  list(APPEND _vekko_id_parts "${_part}")
endforeach()
list(APPEND _vekko_id_parts Vekko)
list(JOIN _vekko_id_parts "." VEKKO_APP_ID)

# The program finds its plugin through this path relative to itself.
set(VEKKO_PLUGIN_INSTALL_DIR "lib/vekko/gstreamer-1.0")
file(RELATIVE_PATH _vekko_plugin_from_program "/prefix/${CMAKE_INSTALL_BINDIR}"
     "/prefix/${VEKKO_PLUGIN_INSTALL_DIR}")
target_compile_definitions(vekko_audio_output PRIVATE
  VEKKO_INSTALLED_PLUGIN_FOLDER="${_vekko_plugin_from_program}")

if(NOT VEKKO_BUILD_APP)
  return()
endif()

# For the GApplication id: the desktop matches a running window to its entry by it.
target_compile_definitions(vekko PRIVATE VEKKO_APP_ID="${VEKKO_APP_ID}")

# GTK names the X11 window class after the program, capitalised.
set(VEKKO_WM_CLASS Vekko)
set(_vekko_data ${CMAKE_BINARY_DIR}/data)
configure_file(${CMAKE_SOURCE_DIR}/data/vekko.desktop.in ${_vekko_data}/${VEKKO_APP_ID}.desktop @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/data/vekko.metainfo.xml.in
               ${_vekko_data}/${VEKKO_APP_ID}.metainfo.xml @ONLY)

install(TARGETS vekko RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET gstvekko)
  install(TARGETS gstvekko LIBRARY DESTINATION ${VEKKO_PLUGIN_INSTALL_DIR})
endif()
install(FILES ${_vekko_data}/${VEKKO_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_vekko_data}/${VEKKO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
set(VEKKO_ICON_SIZES 16 32 48 64 128 256 512)
foreach(_size IN LISTS VEKKO_ICON_SIZES)
  install(FILES ${CMAKE_SOURCE_DIR}/data/icons/vekko-${_size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps
          RENAME ${VEKKO_APP_ID}.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/data/icons/vekko.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${VEKKO_APP_ID}.svg)

# The PNGs are committed; after editing the SVG: cmake --build <dir> --target icons
find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  add_custom_target(icons COMMAND ${CMAKE_SOURCE_DIR}/data/icons/render
                    COMMENT "Rendering the PNG icons from data/icons/vekko.svg" VERBATIM)
endif()

# A Debian package (scripts/release builds and checks it).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vekko)
set(CPACK_PACKAGE_VENDOR Vekko)
set(CPACK_PACKAGE_CONTACT "${VEKKO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VEKKO_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${VEKKO_SITE_HOST}/")
# CPack puts the summary above this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Sixteen pads played with the mouse, the computer keyboard or a MIDI
controller, each sounding one of 91 synthesised voices. Record a loop of
one, two or four bars after a count-in, overdub, quantize, edit single hits
on a timeline, and export one pass as WAV, AAC or MP3.")
# Debian 12 names. Libraries: what the program and its plugin link (scripts/release
# checks that each one's package is listed). Then the outside programs it runs,
# the GStreamer elements the web view's sound goes through (appsrc,
# audioconvert, audioresample; autoaudiosink choosing pulsesink or the JACK
# sink) and a font for the Japanese interface.
set(_vekko_depends
  libc6 libgcc-s1 libstdc++6 libglib2.0-0 libgtk-3-0
  libwebkit2gtk-4.1-0 libjavascriptcoregtk-4.1-0 librtmidi6 libsimdjson14 libgstreamer1.0-0
  "libjack-jackd2-0 | libjack-0.125"
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  zenity ffmpeg curl xdg-utils
  "fonts-ipafont-gothic | fonts-noto-cjk")
list(JOIN _vekko_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# ALSA output for machines without PulseAudio, PipeWire or JACK.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-alsa")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "jackd2 | pipewire-jack")
include(CPack)
