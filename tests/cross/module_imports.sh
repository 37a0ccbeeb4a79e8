#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A Windows binary's import table held to the functions its own code and the
# runtime it links call. A host loads QZ_NOISE.dll into its own process: a
# small filter that imported the calls of a thread library (SuspendThread,
# SetThreadContext, OpenProcess, SetSystemTime...) would have security
# scanners flag it, and it would be a sign that a runtime meant for programs
# with threads got linked in. Anything new must come with the reason it is
# needed, added to the list below.
#   module_imports.sh OBJDUMP BINARY
set -euo pipefail
objdump="$1" binary="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# DLL!function, one a line, as `objdump -p` lists the import tables.
"$objdump" -p "$binary" | awk -F'\t' '
    /^\tDLL Name: / { dll = substr($2, 11); next }
    dll != "" && /^\t[0-9a-f]+\t/ { split($3, f, " "); print dll "!" f[2] }
    /^$/ { dll = "" }' | sort -u >"$work/imports"
[ -s "$work/imports" ] || { echo "FAILED: no imports read from $binary"; exit 1; }

# GetFinalPathNameByHandleA and GetFullPathNameA: the settings save tells a
# symbolic link from the file it leads to (Wine shows a Unix link as that
# file), so that a link is written through and never replaced.
sort -u >"$work/allowed" <<'LIST'
USER32.dll!CheckRadioButton
USER32.dll!DialogBoxParamA
USER32.dll!EndDialog
USER32.dll!GetDlgItem
USER32.dll!GetSystemMetrics
USER32.dll!GetWindowLongA
USER32.dll!GetWindowRect
USER32.dll!GetWindowTextA
USER32.dll!MoveWindow
USER32.dll!SendMessageA
USER32.dll!SetWindowTextA
KERNEL32.dll!GlobalAlloc
KERNEL32.dll!GlobalFree
KERNEL32.dll!GlobalHandle
KERNEL32.dll!GlobalLock
KERNEL32.dll!GlobalUnlock
KERNEL32.dll!IsDBCSLeadByteEx
KERNEL32.dll!_lopen
KERNEL32.dll!_lread
KERNEL32.dll!CloseHandle
KERNEL32.dll!CreateFileA
KERNEL32.dll!DeleteFileA
KERNEL32.dll!FlushFileBuffers
KERNEL32.dll!GetFileAttributesA
KERNEL32.dll!GetFileSizeEx
KERNEL32.dll!GetFinalPathNameByHandleA
KERNEL32.dll!GetFullPathNameA
KERNEL32.dll!GetLastError
KERNEL32.dll!MoveFileExA
KERNEL32.dll!ReadFile
KERNEL32.dll!ReplaceFileA
KERNEL32.dll!SetEndOfFile
KERNEL32.dll!SetFilePointerEx
KERNEL32.dll!WriteFile
ADVAPI32.dll!GetFileSecurityA
ADVAPI32.dll!SetFileSecurityA
LIST
# The runtime: start-up and the relocations it applies (VirtualProtect on
# the module's own pages), thread-local data and one-time initialisation
# through Windows' TLS and locks, the unwinding of C++ exceptions, the
# clock, and the C runtime that Windows ships.
sort -u >>"$work/allowed" <<'LIST'
KERNEL32.dll!GetModuleHandleA
KERNEL32.dll!GetProcAddress
KERNEL32.dll!SetLastError
KERNEL32.dll!Sleep
KERNEL32.dll!VirtualProtect
KERNEL32.dll!VirtualQuery
KERNEL32.dll!TlsAlloc
KERNEL32.dll!TlsFree
KERNEL32.dll!TlsGetValue
KERNEL32.dll!TlsSetValue
KERNEL32.dll!GetCurrentThreadId
KERNEL32.dll!CreateSemaphoreW
KERNEL32.dll!ReleaseSemaphore
KERNEL32.dll!WaitForSingleObject
KERNEL32.dll!InitializeCriticalSection
KERNEL32.dll!DeleteCriticalSection
KERNEL32.dll!EnterCriticalSection
KERNEL32.dll!LeaveCriticalSection
KERNEL32.dll!RaiseException
KERNEL32.dll!RtlCaptureContext
KERNEL32.dll!RtlLookupFunctionEntry
KERNEL32.dll!RtlUnwindEx
KERNEL32.dll!RtlVirtualUnwind
KERNEL32.dll!GetSystemTimeAsFileTime
KERNEL32.dll!GetTimeZoneInformation
KERNEL32.dll!MultiByteToWideChar
KERNEL32.dll!WideCharToMultiByte
msvcrt.dll!___lc_codepage_func
msvcrt.dll!___mb_cur_max_func
msvcrt.dll!__iob_func
msvcrt.dll!_amsg_exit
msvcrt.dll!_errno
msvcrt.dll!_initterm
msvcrt.dll!_lock
msvcrt.dll!_unlock
msvcrt.dll!abort
msvcrt.dll!calloc
msvcrt.dll!fputc
msvcrt.dll!fputs
msvcrt.dll!free
msvcrt.dll!fwrite
msvcrt.dll!localeconv
msvcrt.dll!malloc
msvcrt.dll!memchr
msvcrt.dll!memcpy
msvcrt.dll!memmove
msvcrt.dll!memset
msvcrt.dll!realloc
msvcrt.dll!strcmp
msvcrt.dll!strerror
msvcrt.dll!strlen
msvcrt.dll!strncmp
msvcrt.dll!vfprintf
msvcrt.dll!wcslen
LIST
sort -u -o "$work/allowed" "$work/allowed"

failures=0
extra=$(comm -23 "$work/imports" "$work/allowed")
if [ -n "$extra" ]; then
    echo "FAILED: $(basename "$binary") imports $(wc -l <<<"$extra") functions beyond its list:"
    sed 's/^/  /' <<<"$extra"
    failures=1
fi
# Named on their own, so that a failure says plainly what went wrong.
for call in SuspendThread ResumeThread GetThreadContext SetThreadContext OpenProcess \
            SetSystemTime CreateThread _beginthreadex; do
    if grep -q "!$call\$" "$work/imports"; then
        echo "FAILED: $(basename "$binary") imports $call: a thread library is linked in"
        failures=1
    fi
done
[ "$failures" -eq 0 ] || exit 1
echo "$(basename "$binary"): $(wc -l <"$work/imports") imports from" \
     "$(cut -d'!' -f1 "$work/imports" | sort -u | tr '\n' ' ')all on its list"
