# SPDX-License-Identifier: MIT
# cmake -DIN=FILE -DOUT=FILE [-DBOM=ON] -P windows-text.cmake: a text file
# as Notepad reads it on every Windows: CRLF line ends and, for text that is
# not ASCII, a UTF-8 byte-order mark, without which Notepad before Windows 10
# 1903 takes UTF-8 for the ANSI code page.
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
set(bom "")
if(BOM)
  string(ASCII 239 187 191 bom)
endif()
file(WRITE "${OUT}.part" "${bom}${text}")
file(RENAME "${OUT}.part" "${OUT}")
