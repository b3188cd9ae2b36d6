; The Windows installer (NSIS 3, 64-bit). scripts/build-windows builds it:
;   makensis -DVERSION=8.10.9 -DSTAGE=<what the zip holds> -DICON=lumivex.ico
;            -DOUTFILE=<setup.exe> lumivex.nsi
;
; Installs into Program Files for all users, adds a Start-menu entry and an
; entry in "Installed apps", and a firewall rule that lets the Hollyland units
; on the local network reach the Videohub server. The uninstaller removes the
; program, the entry and the rule, and keeps the user's configuration
; (%APPDATA%\KELVAROsLumivex) and reports.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "MUI2.nsh"
!include "x64.nsh"

!ifndef VERSION | STAGE | ICON | OUTFILE
!error "VERSION, STAGE, ICON and OUTFILE must be defined (-D)"
!endif

!define APP "Lumivex"
!define PUBLISHER "KELVARO"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Lumivex"
!define FIREWALL_RULE "Lumivex Videohub (Hollyland units)"

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${APP}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${APP}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${APP} ${VERSION} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "KELVARO"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\lumivex.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "German"

Function .onInit
    ${IfNot} ${RunningX64}
        MessageBox MB_ICONSTOP "${APP} needs a 64-bit Windows." /SD IDOK
        Abort
    ${EndIf}
    SetRegView 64
FunctionEnd

Function un.onInit
    SetRegView 64
FunctionEnd

Section "${APP}"
    SetShellVarContext all
    SetOutPath "$INSTDIR"
    File /r "${STAGE}/*"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    CreateShortCut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\lumivex.exe" "" "$INSTDIR\lumivex.exe" 0

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\lumivex.exe,0"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

    ; The units connect to the Videohub server from the local network. The
    ; rule names the program rather than a port, so a changed videohub_port
    ; keeps working; the web pages listen on 127.0.0.1 only and the firewall
    ; never sees them. Replaced, not doubled, on a reinstall.
    nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE}"'
    Pop $0
    nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow program="$INSTDIR\lumivex.exe" protocol=TCP remoteip=localsubnet profile=private,domain enable=yes'
    Pop $0
    ${If} $0 != 0
        DetailPrint "The firewall rule could not be added ($0): Windows will ask when the bridge first starts."
    ${EndIf}
SectionEnd

Section "Uninstall"
    SetShellVarContext all
    nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE}"'
    Pop $0
    Delete "$SMPROGRAMS\${APP}.lnk"
    ; Only what the installer put there. The configuration and the reports
    ; belong to the user and stay.
    RMDir /r "$INSTDIR\web"
    RMDir /r "$INSTDIR\atem-dumps"
    Delete "$INSTDIR\lumivex.exe"
    Delete "$INSTDIR\lumivex-atem-sim.exe"
    Delete "$INSTDIR\lumivex-vmix-sim.exe"
    Delete "$INSTDIR\lumivex-obs-sim.exe"
    Delete "$INSTDIR\lumivex-unit-monitor.exe"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
