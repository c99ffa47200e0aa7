#!/bin/sh
# Compiler launcher of the freestanding targets (see the top-level
# CMakeLists.txt): runs the GNU compiler driver in place of clang or
# clang++, and any other command (ar, ranlib, gcc itself) unchanged.
# usage: gnu-compiler.sh COMMAND [ARGUMENT...]
command=$1
shift
case ${command##*/} in
  clang++*) exec g++ "$@" ;;
  clang*) exec gcc "$@" ;;
  *) exec "$command" "$@" ;;
esac
