# What the built daemon must not carry, whatever the build type:
# - a zero image of a record in its read-only data (a run of 4 KiB of zero
#   bytes: no text or table of the daemon has one), which the compiler makes
#   when it copies a record's initial value instead of clearing it;
# - with the C++ runtime linked statically, the runtime's verbose terminate
#   handler and its demangler, which daemon/terminate.cpp keeps out, and the
#   exception types of the runtime's failure reports (their vtables), which
#   daemon/library_failures.cpp keeps out.
#
#   cmake -DDAEMON=... -DNM=... -DOBJCOPY=... -DSTATIC_RUNTIME=ON|OFF -DWORK=... -P check_binary.cmake
set(rodata "${WORK}/daemon-rodata.bin")
execute_process(COMMAND "${OBJCOPY}" -O binary --only-section=.rodata "${DAEMON}" "${rodata}"
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJCOPY} could not extract .rodata of ${DAEMON}")
endif()
file(READ "${rodata}" hex HEX)
string(REPEAT "00" 4096 zero_run)
string(FIND "${hex}" "${zero_run}" at)
if(NOT at EQUAL -1)
  math(EXPR offset "${at} / 2")
  message(FATAL_ERROR "${DAEMON}: 4 KiB of zero bytes in .rodata at offset ${offset}: "
    "a record's zero image; build it with a constructor that clears it")
endif()

if(STATIC_RUNTIME)
  execute_process(COMMAND "${NM}" "${DAEMON}" OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} could not list the symbols of ${DAEMON}")
  endif()
  foreach(symbol __cxa_demangle _ZN9__gnu_cxx27__verbose_terminate_handlerEv)
    string(REGEX MATCH " [TtWw] ${symbol}\n" found "${symbols}")
    if(found)
      message(FATAL_ERROR "${DAEMON} links ${symbol}: the runtime's own terminate handler is back")
    endif()
  endforeach()
  foreach(symbol _ZTVSt12length_error _ZTVSt12out_of_range _ZTVSt9bad_alloc _ZTVSt12system_error)
    string(REGEX MATCH " [DdRrVv] ${symbol}\n" found "${symbols}")
    if(found)
      message(FATAL_ERROR "${DAEMON} links ${symbol}: a failure report of the runtime is back")
    endif()
  endforeach()
endif()
