# Builds the web UI into OUT_DIR (script mode: cmake -DUI_DIR=... -DOUT_DIR=... -DFALLBACK_DIR=... -P).
#
# npm ci runs only when ui/package-lock.json differs from the copy kept after the last install
# (the same stamp scripts/setup.sh keeps). When the UI cannot be built, OUT_DIR receives the
# fallback page instead, with a warning, so that the rest of the project still builds; the
# shell then shows that page.
cmake_minimum_required(VERSION 3.25)

set(stamp "${UI_DIR}/node_modules/.tavio-lock-stamp")
set(failure "")

find_program(NPM npm)
if(NOT EXISTS "${UI_DIR}/package.json")
  set(failure "${UI_DIR}/package.json does not exist")
elseif(NOT NPM)
  set(failure "npm was not found (install the Debian packages nodejs and npm)")
endif()

if(failure STREQUAL "" AND EXISTS "${UI_DIR}/package-lock.json")
  set(need_install TRUE)
  if(EXISTS "${stamp}")
    file(SHA256 "${stamp}" have)
    file(SHA256 "${UI_DIR}/package-lock.json" want)
    if(have STREQUAL want)
      set(need_install FALSE)
    endif()
  endif()
  if(need_install)
    message(STATUS "ui: npm ci")
    execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${UI_DIR}"
                    RESULT_VARIABLE rc TIMEOUT 1200)
    if(rc EQUAL 0)
      file(COPY_FILE "${UI_DIR}/package-lock.json" "${stamp}")
    else()
      set(failure "npm ci failed (${rc})")
    endif()
  endif()
endif()

if(failure STREQUAL "")
  message(STATUS "ui: npm run build -> ${OUT_DIR}")
  file(REMOVE_RECURSE "${OUT_DIR}")
  execute_process(COMMAND "${NPM}" run build -- --outDir "${OUT_DIR}" --emptyOutDir
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc TIMEOUT 1200)
  if(NOT rc EQUAL 0)
    set(failure "npm run build failed (${rc})")
  elseif(NOT EXISTS "${OUT_DIR}/index.html")
    set(failure "the UI build wrote no index.html into ${OUT_DIR}")
  endif()
endif()

if(NOT failure STREQUAL "")
  message(WARNING "tavio-code: the web UI could not be built: ${failure}.\n"
                  "tavio-code is built with a page that says so instead of the UI.")
  file(REMOVE_RECURSE "${OUT_DIR}")
  file(COPY "${FALLBACK_DIR}/" DESTINATION "${OUT_DIR}")
  file(WRITE "${OUT_DIR}.status" "failed: ${failure}\n")
else()
  file(WRITE "${OUT_DIR}.status" "ok\n")
endif()
