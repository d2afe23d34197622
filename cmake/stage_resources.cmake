# Copies the page and the shell's scripts into the build tree for
# glib-compile-resources, with the site host of this build filled in.
# Inputs: SRC_DIR (project root), OUT_DIR, SITE_HOST, LIST_FILE (page paths, ;-separated).
file(READ "${LIST_FILE}" FILES)
foreach(rel IN LISTS FILES)
  file(READ "${SRC_DIR}/page/${rel}" content)
  if(rel STREQUAL "js/constants.js")
    string(REGEX REPLACE "export const VEKKO_SITE_HOST = \"[^\"]*\";"
           "export const VEKKO_SITE_HOST = \"${SITE_HOST}\";" content "${content}")
  endif()
  file(WRITE "${OUT_DIR}/page/${rel}.tmp" "${content}")
  file(COPY_FILE "${OUT_DIR}/page/${rel}.tmp" "${OUT_DIR}/page/${rel}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT_DIR}/page/${rel}.tmp")
endforeach()
file(MAKE_DIRECTORY "${OUT_DIR}/shell")
file(COPY_FILE "${SRC_DIR}/src/platform/bridge.js" "${OUT_DIR}/shell/bridge.js" ONLY_IF_DIFFERENT)
