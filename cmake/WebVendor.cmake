# The authoring page's editor is Debian's CodeMirror 5 (libjs-codemirror). The service serves only what
# lies in web/dist, so the files the page loads are copied there at configure time (not committed; see
# .gitignore). Without the package the folder is left out and the page falls back to a plain text area.

set(TARNIVOLK_CODEMIRROR_DIR /usr/share/javascript/codemirror CACHE PATH "Debian's CodeMirror 5 files")
set(_web_vendor ${TARNIVOLK_SOURCE_ROOT}/web/dist/vendor/codemirror)
set(_codemirror_files
  lib/codemirror.js lib/codemirror.css
  mode/python/python.js mode/toml/toml.js mode/javascript/javascript.js
  addon/edit/matchbrackets.js addon/selection/active-line.js)

if(EXISTS ${TARNIVOLK_CODEMIRROR_DIR}/lib/codemirror.js)
  foreach(file ${_codemirror_files})
    # configure_file follows Debian's symbolic links and rewrites a copy only when its source changed.
    configure_file(${TARNIVOLK_CODEMIRROR_DIR}/${file} ${_web_vendor}/${file} COPYONLY)
  endforeach()
else()
  message(STATUS "CodeMirror not found in ${TARNIVOLK_CODEMIRROR_DIR}: the page edits in a plain text area")
endif()
