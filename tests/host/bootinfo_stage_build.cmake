# Compiles the record builders (SOURCES, with the probe that instantiates
# the templates) with the setup stage's code generation (setup/CMakeLists.txt's
# SETUP_CODEGEN, without -flto so that the objects can be read) and fails
# when they call anything beyond each other and memcpy/memset/memmove: a
# 64-bit division or multiplication routine (__udivdi3, __umoddi3,
# __muldi3) is what slips in, and the stage has none.
#   cmake -DCXX=... -DWRAP=cmake/gnu-compiler.sh -DNM=... -DINCLUDES="a;b" -DSOURCES="x.cpp;y.cpp" -DOUT=dir -P bootinfo_stage_build.cmake
set(flags -m16 -march=i386 -mregparm=3 -Os -fomit-frame-pointer -ffreestanding -fno-pic
  -fno-pie -fno-stack-protector -fno-asynchronous-unwind-tables -fno-tree-loop-distribute-patterns
  -mno-sse -mno-mmx -mno-80387 -mpreferred-stack-boundary=2 -std=c++20 -fno-exceptions -fno-rtti
  -fno-threadsafe-statics -Wall -Wextra -Werror)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()
file(MAKE_DIRECTORY ${OUT})
set(defined "")
set(undefined "")
foreach(src IN LISTS SOURCES)
  get_filename_component(name ${src} NAME_WE)
  set(obj ${OUT}/${name}.o)
  execute_process(COMMAND sh ${WRAP} ${CXX} ${flags} -c ${src} -o ${obj} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(rc)
    message(FATAL_ERROR "${src} does not compile for the stage:\n${err}")
  endif()
  execute_process(COMMAND ${NM} ${obj} OUTPUT_VARIABLE syms)
  string(REGEX MATCHALL "[^\n]+" lines "${syms}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^ +U (.+)$")
      list(APPEND undefined ${CMAKE_MATCH_1})
    elseif(line MATCHES "^[0-9a-f]+ [TtWw] (.+)$")
      list(APPEND defined ${CMAKE_MATCH_1})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES undefined)
list(REMOVE_ITEM undefined memcpy memset memmove ${defined})
if(undefined)
  message(FATAL_ERROR "the builders call what the stage does not have: ${undefined}")
endif()
message(STATUS "the builders need nothing beyond themselves in the stage")
