#!/bin/sh
# SPDX-License-Identifier: MIT
# Link launcher for a target that must carry the win32 thread model's runtime:
# runs each command of the link rule as given, except that the build's C++
# driver (of the posix thread model) is replaced by the win32 model's, so the
# static libstdc++ and libgcc linked in use Windows threads and locks directly
# instead of pulling in winpthreads.
#   mingw-win32-runtime-link.sh POSIX_DRIVER WIN32_DRIVER COMMAND ARGS...
posix_driver=$1 win32_driver=$2
shift 2
if [ "$1" = "$posix_driver" ]; then
    shift
    exec "$win32_driver" "$@"
fi
exec "$@"
