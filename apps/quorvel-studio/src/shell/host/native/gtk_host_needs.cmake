# Writes the linker options that make the program hold every function and object of our code that
# the window host library uses (the host binds to them at run time): one --undefined per symbol of
# our namespace that the library leaves undefined, so that the linker takes it from our archives.
#   cmake -DLIBRARY=<libquorvel-gtk-host.so> -DNM=<nm> -DOUT=<options file> -P gtk_host_needs.cmake
execute_process(COMMAND ${NM} -D --undefined-only --format=just-symbols ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} cannot read ${LIBRARY}")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")
set(options "")
foreach(s ${symbols})
  string(REGEX REPLACE "@.*$" "" s "${s}")
  if(s MATCHES "7quorvel")  # the mangled form of a name in namespace quorvel
    string(APPEND options "--undefined=${s}\n")
  endif()
endforeach()
# Rewritten only when it changes, so that the program is not linked again for nothing.
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL options)
  file(WRITE ${OUT} "${options}")
endif()
