# cmake -DWEB=<web folder> -DNPM=<npm> [-DSTAMP=<file>] -P NpmCi.cmake
# Installs the web interface's npm packages from the committed lockfile (npm ci), only when the
# lockfile changed since the last install. Build folders and scripts/setup share one
# node_modules, so the install runs under a lock.
file(LOCK "${WEB}/.npm-install.lock" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
  message(FATAL_ERROR "npm ci: cannot lock ${WEB}: ${locked}")
endif()
file(SHA256 "${WEB}/package-lock.json" want)
set(have "")
if(EXISTS "${WEB}/node_modules/.orbitane-lock-sha256")
  file(READ "${WEB}/node_modules/.orbitane-lock-sha256" have)
endif()
if(NOT have STREQUAL want)
  message(STATUS "npm ci in ${WEB}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${WEB}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${WEB} (${rc})")
  endif()
  file(WRITE "${WEB}/node_modules/.orbitane-lock-sha256" "${want}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
