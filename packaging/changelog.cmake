# Fills the Debian changelog's version and date; the date is the commit's, so
# that the same source gives the same package.
execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%aD
                OUTPUT_VARIABLE DATE OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR DATE STREQUAL "")
  set(DATE "Thu, 01 Jan 1970 00:00:00 +0000")
endif()
configure_file("${INPUT}" "${OUTPUT}" @ONLY)
