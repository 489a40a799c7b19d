@echo off
rem Removes Quillmere PC Connect for the current user: runs the program that sits beside
rem this script with -uninstall, whatever the current folder is.
if not exist "%~dp0Quillmere-PC-Connect.exe" (
    echo Quillmere-PC-Connect.exe was not found beside Uninstall.cmd.
    echo Extract all files of the zip into one folder first, then run Uninstall.cmd again.
    pause
    exit /b 1
)
start "" "%~dp0Quillmere-PC-Connect.exe" -uninstall
