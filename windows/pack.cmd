@echo off
rem Drop the edited output.bin (or any data file) on this file: it asks for
rem the save's file name, offering the save that unpack.cmd unpacked last in
rem that folder (corvane-last-save.txt), and packs the file into that save
rem in the file's own folder. From a console:
rem     pack.cmd PATH
rem This file is plain ASCII, so cmd reads it alike in every code page. A
rem name is only ever expanded inside quotes, so that "&", "^" and ")" in it
rem stay characters of the name.
setlocal DisableDelayedExpansion
call :started_by_a_drop "%~f0"
set "status=1"
if "%~1"=="" (
    echo drop the edited output.bin on %~nx0, or run: %~nx0 PATH
    goto :end
)
set "data=%~nx1"
rem Taken before pushd, which changes what a relative path means.
set "folder=%~dp1"
set "program=%~dp0corvane.exe"
call :use_utf8
pushd "%folder%"
if errorlevel 1 (
    set "status=2"
    goto :restore
)
set "offered="
if exist "corvane-last-save.txt" set /p offered=<"corvane-last-save.txt"
set "name="
if defined offered set /p "name=save file name in %folder% [%offered%]: "
if not defined offered set /p "name=save file name in %folder%: "
if not defined name set "name=%offered%"
if defined name set "name=%name:"=%"
if not defined name (
    echo no save file name given: nothing packed
    goto :back
)
rem Packing a file onto itself would replace the data with its packed form.
if /i "%name%"=="%data%" (
    echo "%name%" is the file to pack; give the save's name: nothing packed
    goto :back
)
"%program%" -compile "%data%" -out "%name%"
set "status=%errorlevel%"
:back
popd
:restore
call :restore_code_page
:end
if defined dropped pause
exit /b %status%

rem Sets "dropped" when Explorer started this file for a drop: it runs
rem cmd /c with the file's full path, and the window closes as the script
rem ends. Started from a console, the window stays anyway.
:started_by_a_drop
set "dropped="
set "line=%CMDCMDLINE%"
if not defined line exit /b 0
set "line=%line:"=%"
set "rest="
call set "rest=%%line:%~1=%%"
if /i not "%line:/c =%"=="%line%" if /i not "%rest%"=="%line%" set "dropped=1"
exit /b 0

rem The console's code page becomes UTF-8 (65001), so that the name file is
rem read as UTF-8; the one it had is put back at the end.
:use_utf8
set "code_page="
for /f "tokens=2 delims=:" %%c in ('chcp') do set "code_page=%%c"
if defined code_page set "code_page=%code_page: =%"
if defined code_page set "code_page=%code_page:.=%"
chcp 65001 >nul 2>&1
exit /b 0

:restore_code_page
if defined code_page if not "%code_page%"=="65001" chcp %code_page% >nul 2>&1
exit /b 0
