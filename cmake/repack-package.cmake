# CPack post-build script: writes the release zip again, so that the same sources give the same
# bytes whoever builds them, wherever and whenever. CPack's own zip records the builder's user and
# group ids, the files' access and change times and its local time zone's clock; this one holds
# only names, contents, fixed modes and one time for every entry, in name order, written with
# Info-ZIP's zip -X (no extra fields) under UTC (a zip entry's time is a local clock time).
#
# That time is SOURCE_DATE_EPOCH when set, else the time of the checkout's commit (read now, so a
# new commit needs no new configure), else, outside a git checkout, 1980-01-01 00:00:00 UTC.

# CPack copies out whatever stands at a package's path, even when this script fails: its own zip
# goes out of the way first, so that a failure here leaves no zip at all.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    file(RENAME "${package}" "${package}.cpack")
endforeach()

set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "")
    if(EXISTS "${CPACK_QUILLMERE_SOURCE_DIR}/.git")
        find_program(QUILLMERE_GIT git)
        if(NOT QUILLMERE_GIT)
            message(FATAL_ERROR "the commit's time for the zip needs git, or set SOURCE_DATE_EPOCH")
        endif()
        execute_process(COMMAND "${QUILLMERE_GIT}" -C "${CPACK_QUILLMERE_SOURCE_DIR}" log -1 --format=%ct
                        RESULT_VARIABLE status OUTPUT_VARIABLE epoch ERROR_VARIABLE error
                        OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "the commit's time for the zip: git log failed (${status}): ${error}"
                                "Set SOURCE_DATE_EPOCH to pack without it.")
        endif()
    else()
        set(epoch 315532800)
    endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must be whole seconds since 1970-01-01 UTC, not \"${epoch}\"")
endif()

find_program(QUILLMERE_ZIP zip REQUIRED)
find_program(QUILLMERE_TOUCH touch REQUIRED)
find_program(QUILLMERE_ENV env REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    set(work "${package}.entries")
    file(REMOVE_RECURSE "${work}")
    file(ARCHIVE_EXTRACT INPUT "${package}.cpack" DESTINATION "${work}")
    file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${work}" "${work}/*")
    list(SORT entries)
    foreach(entry IN LISTS entries)
        if(IS_DIRECTORY "${work}/${entry}" OR entry MATCHES "\\.exe$")
            set(mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
        else()
            set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        endif()
        file(CHMOD "${work}/${entry}" PERMISSIONS ${mode})
    endforeach()
    execute_process(COMMAND "${QUILLMERE_TOUCH}" -d "@${epoch}" ${entries}
                    WORKING_DIRECTORY "${work}" RESULT_VARIABLE status ERROR_VARIABLE error)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "setting the entries' time failed: ${error}")
    endif()
    # A clean environment: zip takes options from ZIPOPT, and its clock from TZ.
    execute_process(COMMAND "${QUILLMERE_ENV}" -i TZ=UTC0 "${QUILLMERE_ZIP}" -X -9 -q "${package}" ${entries}
                    WORKING_DIRECTORY "${work}" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "zip failed (${status}):\n${output}")
    endif()
    file(REMOVE_RECURSE "${work}" "${package}.cpack")
endforeach()
