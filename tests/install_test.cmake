# Installs the build into a fresh prefix, then runs the installed boundprobe
# and compares its output with the golden transcript.
# Arguments: -DBUILD_DIR=... -DPREFIX=... -DGOLDEN=...
file(REMOVE_RECURSE "${PREFIX}")
# The programs' own files; the system's (the units, /etc/default) stay out.
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                        --component Unspecified
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(file bin/test_kestrel bin/boundprobe bin/tickprobe share/man/man1/test_kestrel.1.gz
             share/man/man1/boundprobe.1.gz share/man/man1/tickprobe.1.gz
             share/doc/kestrel-checks/copyright share/kestrel-checks/tickprobe-report.schema.json
             share/tickprobe/dashboard.json)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
execute_process(COMMAND "${PREFIX}/bin/boundprobe" RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(READ "${GOLDEN}" expected)
if(NOT status EQUAL 0 OR NOT err STREQUAL "" OR NOT out STREQUAL expected)
  message(FATAL_ERROR "installed boundprobe: status ${status}, stderr '${err}', output:\n${out}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
# The system's files, into a root of their own: the service and its command
# name the programs under the prefix given to the install.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${PREFIX}-root"
                        "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix /usr/local
                        --component system
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install --component system failed: ${status}")
endif()
file(READ "${PREFIX}-root/lib/systemd/system/tickprobe.service" unit)
file(READ "${PREFIX}-root/usr/local/libexec/kestrel-checks/tickprobe-service" command)
file(REMOVE_RECURSE "${PREFIX}-root")
if(NOT unit MATCHES "\nExecStart=/usr/local/libexec/kestrel-checks/tickprobe-service "
   OR NOT command MATCHES "\n/usr/local/bin/tickprobe ")
  message(FATAL_ERROR "the service does not name the programs under /usr/local:\n${unit}\n${command}")
endif()
