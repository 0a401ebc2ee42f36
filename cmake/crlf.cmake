# Copies a text file with CRLF line ends, as Windows programs expect them
# (Notepad before Windows 10 1809 shows LF-only text as one long line).
#   cmake -DINPUT=README.txt -DOUTPUT=zip/README.txt -P crlf.cmake
cmake_minimum_required(VERSION 3.16)
file(READ ${INPUT} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
