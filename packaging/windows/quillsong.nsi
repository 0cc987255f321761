; The studio's Windows installer: a per-user install (no administrator rights) into
; %LOCALAPPDATA%\Programs\Quillsong, a Start-menu entry, and an uninstaller listed under the
; system's installed apps. scripts/package-windows passes VERSION, STAGE (the folder to install)
; and OUTFILE. The data folder (%LOCALAPPDATA%\Quillsong) is the user's and is never touched.
Unicode true
; A 64-bit installer for the 64-bit program (no 32-bit layer needed to run it).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define APP "Quillsong"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "Software\${APP}" "InstallDir"
Icon "${STAGE}\resources\quillsong\interfaces\desktop\installer\installer_assets\App.ico"
UninstallIcon "${STAGE}\resources\quillsong\interfaces\desktop\installer\installer_assets\App.ico"
BrandingText "${APP} ${VERSION}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
    SetShellVarContext current
    SetOutPath "$INSTDIR"
    ; An update starts this installer and then closes the studio: wait (at most 30 s) until the
    ; program file can be opened for writing, that is until the studio has ended and let go of it
    ; and of its libraries, instead of failing on files still in use.
    StrCpy $0 0
    wait_for_studio:
        IfFileExists "$INSTDIR\quillsong.exe" 0 studio_gone
        ClearErrors
        FileOpen $1 "$INSTDIR\quillsong.exe" a
        IfErrors 0 studio_ended
        IntOp $0 $0 + 1
        IntCmp $0 60 studio_gone
        Sleep 500
        Goto wait_for_studio
    studio_ended:
        FileClose $1
    studio_gone:
    File /r "${STAGE}\*.*"
    WriteUninstaller "$INSTDIR\Uninstall.exe"
    CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\quillsong.exe" "" \
        "$INSTDIR\resources\quillsong\interfaces\desktop\installer\installer_assets\App.ico"
    WriteRegStr HKCU "Software\${APP}" "InstallDir" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "The Quillsong developers"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quillsong.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    SetShellVarContext current
    Delete "$SMPROGRAMS\${APP}.lnk"
    RMDir /r "$INSTDIR"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    DeleteRegKey HKCU "Software\${APP}"
SectionEnd
