@echo off
setlocal
rem Starts the installed Quillmere PC Connect, in its own folder, as the desktop shortcut does.
set "QUILLMERE_DIR=%LOCALAPPDATA%\QuillmerePC"
if not exist "%QUILLMERE_DIR%\Quillmere-PC-Connect.exe" (
    echo Quillmere PC Connect is not installed yet. Run Install.cmd first.
    pause
    exit /b 1
)
start "" /D "%QUILLMERE_DIR%" "%QUILLMERE_DIR%\Quillmere-PC-Connect.exe"
