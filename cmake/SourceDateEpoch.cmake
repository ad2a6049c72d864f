# Dates that end up in files (the manual pages, the changelog) and the packages' time stamps
# come from SOURCE_DATE_EPOCH; when it is unset, from the time of the last commit, so that two
# builds of one commit give the same files. Without version control (a source tarball) they are
# the time of the configure. cpci_source_date_epoch(<var>): the seconds, or empty.
include_guard(GLOBAL)
function(cpci_source_date_epoch var)
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
    if(epoch STREQUAL "")
        execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
            OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
            RESULT_VARIABLE failed)
        if(failed OR NOT epoch MATCHES "^[0-9]+$")
            set(epoch "")
        endif()
    endif()
    set(${var} "${epoch}" PARENT_SCOPE)
endfunction()
