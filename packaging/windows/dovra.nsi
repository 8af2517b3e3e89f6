; The per-user NSIS installer of Dovra (64-bit, Unicode). Made by make-release.sh:
;   makensis -DVERSION=1.2.3 -DPROGRAM=path/to/dovra.exe -DLOADER=path/to/WebView2Loader.dll
;            -DICON=path/to/icon.ico -DOUTFILE=path/to/setup.exe -DIDENTIFIER=com.dovra.desktop
;            [-DUNINSTALLER_SIGN="command" -DSIGNER="publisher" -DPUBLISHER="publisher"] dovra.nsi
; IDENTIFIER is the application identifier (DOVRA_APP_ID in the top-level CMakeLists.txt).
; UNINSTALLER_SIGN is the command that Authenticode-signs a file in place, run on the uninstaller
; before it is packed; SIGNER the publisher the signature names, shown in the installed-programs
; entry's comment and the shortcut's description. PUBLISHER (default "dovra") is the entry's
; Publisher and the installer's CompanyName: in a signed release the certificate's name.
;
; The program needs the Microsoft Edge WebView2 Runtime. When its registration is missing, the
; installer says so in one sentence, which it also appends to %TEMP%\Dovra-install.log; an
; interactive installation (no /S, /P or /UPDATE) asks whether to go on and ends with exit code
; 1 when the user says no.
;
; Command line (the update service of the program writes the last four):
;   /S        silent: no window at all
;   /P        passive: the progress page only, no questions, closes by itself
;   /R        start the program when the installation succeeded
;   /UPDATE   an update of an existing installation: install into its folder, keep the
;             Start-menu shortcut as the user left it (moved, renamed or removed)
;   /ARGS     everything after it is the program's command line when /R starts it, as written
; An installation made by the MSI package is refused with exit code 3: one kind of installation
; at a time.
; Only the text before /ARGS is searched for the other switches. A running Dovra of the
; installation folder is waited for (with /UPDATE, the program that started the update is ending)
; and then ended (silent or passive) or the user is asked (otherwise).

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestSupportedOS all

!ifndef VERSION | PROGRAM | LOADER | ICON | OUTFILE | IDENTIFIER
  !error "define VERSION, PROGRAM, LOADER, ICON, OUTFILE and IDENTIFIER"
!endif
!ifdef UNINSTALLER_SIGN
  !uninstfinalize '${UNINSTALLER_SIGN} "%1"' = 0
!endif

!include FileFunc.nsh
!include LogicLib.nsh

!define PRODUCT "Dovra"
!ifndef PUBLISHER
  !define PUBLISHER "dovra"
!endif
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
!define SHORTCUT "$SMPROGRAMS\Dovra.lnk"
!define RUNTIME_KEY "SOFTWARE\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define RUNTIME_MISSING "${PRODUCT} needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer; you can get it from https://developer.microsoft.com/microsoft-edge/webview2/."
!define LOG "$TEMP\Dovra-install.log"
; The MSI package's upgrade code (dovra.wxs): an installation made by it is found by this.
!define MSI_UPGRADE_CODE "{C664E1A0-0811-4E38-86BC-616664A61C77}"
!define MSI_INSTALLED "${PRODUCT} is already installed from its MSI package. Uninstall that first (Settings, Apps), or keep updating it with the MSI package."

Name "${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
BrandingText "${PRODUCT} ${VERSION}"
InstallDir "$LOCALAPPDATA\Programs\Dovra"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

Var Passive
Var Update
Var Run
Var ProgramArgs
Var Existing
Var RuntimeMissing

Page directory SkipInPassiveOrUpdate
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; ---- command line ----------------------------------------------------------------------------

; Splits $CMDLINE at the first " /ARGS" that stands alone: $R0 the text before it (program path
; and switches), $ProgramArgs the text after it and its space. The program path cannot hold a
; "/", so the first match is the switch.
Function SplitCommandLine
  StrCpy $R0 $CMDLINE
  StrCpy $ProgramArgs ""
  StrLen $R1 $CMDLINE
  StrCpy $R2 0
  ${Do}
    ${IfThen} $R2 >= $R1 ${|} ${Break} ${|}
    StrCpy $R3 $CMDLINE 6 $R2
    ${If} $R3 S== " /ARGS"
      IntOp $R4 $R2 + 6
      StrCpy $R5 $CMDLINE 1 $R4
      ${If} $R5 == ""
      ${OrIf} $R5 == " "
        StrCpy $R0 $CMDLINE $R2
        IntOp $R4 $R4 + 1
        StrCpy $ProgramArgs $CMDLINE "" $R4
        ${Break}
      ${EndIf}
    ${EndIf}
    IntOp $R2 $R2 + 1
  ${Loop}
FunctionEnd

; Pushes 1 when the switch on the stack stands alone (between spaces) in $R0, else 0.
Function HasSwitch
  Exch $R6
  Push $R7
  Push $R8
  Push $R9
  StrCpy $R7 " $R0 "
  StrCpy $R6 " $R6 "
  StrLen $R8 $R6
  StrCpy $R9 0
  ${Do}
    StrCpy $R5 $R7 $R8 $R9
    ${If} $R5 == ""
      StrCpy $R6 0
      ${Break}
    ${EndIf}
    ${If} $R5 == $R6
      StrCpy $R6 1
      ${Break}
    ${EndIf}
    IntOp $R9 $R9 + 1
  ${Loop}
  Pop $R9
  Pop $R8
  Pop $R7
  Exch $R6
FunctionEnd

!macro SWITCH name var
  Push "${name}"
  Call HasSwitch
  Pop ${var}
!macroend

Function .onInit
  SetShellVarContext current
  Call SplitCommandLine
  !insertmacro SWITCH "/P" $Passive
  !insertmacro SWITCH "/R" $Run
  !insertmacro SWITCH "/UPDATE" $Update
  ${If} $Passive = 1
    SetAutoClose true
  ${EndIf}
  ReadRegStr $Existing HKCU "${UNINSTALL_KEY}" "InstallLocation"
  Call RefuseBesideMsi
  Call CheckRuntime
FunctionEnd

; Both installers install into the same folder: one installed by the MSI package is left to it
; (exit code 3, nothing changed), or the two would delete each other's files.
Function RefuseBesideMsi
  System::Call 'msi::MsiEnumRelatedProductsW(w "${MSI_UPGRADE_CODE}", i 0, i 0, w .r1) i .r0'
  ${If} $0 = 0
    ClearErrors
    FileOpen $0 "${LOG}" a
    ${IfNot} ${Errors}
      FileSeek $0 0 END
      FileWrite $0 "${PRODUCT} ${VERSION} installer: ${MSI_INSTALLED}$\r$\n"
      FileClose $0
    ${EndIf}
    MessageBox MB_OK|MB_ICONSTOP "${MSI_INSTALLED}" /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
FunctionEnd

; ---- the WebView2 runtime --------------------------------------------------------------------

; Sets $RuntimeMissing to 1 unless the runtime's updater registers a version ("pv", neither empty
; nor 0.0.0.0): per machine in the 64-bit or the 32-bit registry view, or per user.
Function FindRuntime
  StrCpy $RuntimeMissing 1
  SetRegView 64
  ReadRegStr $0 HKLM "${RUNTIME_KEY}" "pv"
  Call KeepRuntimeVersion
  SetRegView 32
  ReadRegStr $0 HKLM "${RUNTIME_KEY}" "pv"
  Call KeepRuntimeVersion
  SetRegView default
  ReadRegStr $0 HKCU "${RUNTIME_KEY}" "pv"
  Call KeepRuntimeVersion
FunctionEnd

Function KeepRuntimeVersion
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    StrCpy $RuntimeMissing 0
  ${EndIf}
FunctionEnd

; A missing runtime: the sentence goes into the log; an interactive installation asks.
Function CheckRuntime
  Call FindRuntime
  ${If} $RuntimeMissing = 1
    ClearErrors
    FileOpen $0 "${LOG}" a
    ${IfNot} ${Errors}
      FileSeek $0 0 END
      FileWrite $0 "${PRODUCT} ${VERSION} installer: ${RUNTIME_MISSING}$\r$\n"
      FileClose $0
    ${EndIf}
    ${IfNot} ${Silent}
    ${AndIf} $Passive <> 1
    ${AndIf} $Update <> 1
      MessageBox MB_YESNO|MB_ICONEXCLAMATION "${RUNTIME_MISSING}$\r$\n$\r$\nInstall ${PRODUCT} anyway?" \
        IDYES go_on
      SetErrorLevel 1
      Quit
      go_on:
    ${EndIf}
  ${EndIf}
FunctionEnd

Function SkipInPassiveOrUpdate
  ${If} $Passive = 1
  ${OrIf} $Update = 1
    Abort
  ${EndIf}
FunctionEnd

; ---- a running program -----------------------------------------------------------------------

; Ends every process whose program is $INSTDIR\dovra.exe. Keeps the registers it uses.
!macro END_RUNNING_FUNCTION un
Function ${un}EndRunningDovra
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r1'
  ${If} $1 P<> -1
    ; PROCESSENTRY32W: dwSize, cntUsage, th32ProcessID, padding, th32DefaultHeapID,
    ; th32ModuleID, cntThreads, th32ParentProcessID, pcPriClassBase, dwFlags, szExeFile[260].
    System::Call '*(i 568, i, i, i, l, i, i, i, i, i, &w260, i) p .r2'
    System::Call 'kernel32::Process32FirstW(p r1, p r2) i .r3'
    ${DoWhile} $3 <> 0
      System::Call '*$2(i, i, i .r4, i, l, i, i, i, i, i, &w260 .r5)'
      ${If} $5 == "dovra.exe"
        ; PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE
        System::Call 'kernel32::OpenProcess(i 0x101001, i 0, i r4) p .r6'
        ${If} $6 P<> 0
          System::Call 'kernel32::QueryFullProcessImageNameW(p r6, i 0, w .r7, *i ${NSIS_MAX_STRLEN}) i .r8'
          ${If} $8 <> 0
          ${AndIf} $7 == "$INSTDIR\dovra.exe"
            System::Call 'kernel32::TerminateProcess(p r6, i 1)'
            System::Call 'kernel32::WaitForSingleObject(p r6, i 5000)'
          ${EndIf}
          System::Call 'kernel32::CloseHandle(p r6)'
        ${EndIf}
      ${EndIf}
      System::Call 'kernel32::Process32NextW(p r1, p r2) i .r3'
    ${Loop}
    System::Free $2
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd
!macroend
!insertmacro END_RUNNING_FUNCTION ""
!insertmacro END_RUNNING_FUNCTION "un."

; Makes sure no process runs $INSTDIR\dovra.exe: a running program file cannot be opened for
; writing. Waits up to `wait` tenths of a second, then ends the processes when `ask` is 0 or the
; user agrees; quits with exit code 2 when the file stays in use or the user declines.
!macro CLOSE_RUNNING_FUNCTION un
Function ${un}CloseRunningDovra
  Pop $R1 ; ask
  Pop $R0 ; wait, in tenths of a second
  StrCpy $R2 0 ; ended already
  ${Do}
    ${IfNot} ${FileExists} "$INSTDIR\dovra.exe"
      Return
    ${EndIf}
    ClearErrors
    FileOpen $R3 "$INSTDIR\dovra.exe" a
    ${IfNot} ${Errors}
      FileClose $R3
      Return
    ${EndIf}
    ${If} $R0 > 0
      Sleep 100
      IntOp $R0 $R0 - 1
      ${Continue}
    ${EndIf}
    ${If} $R2 = 1
      SetErrorLevel 2
      ${IfNot} ${Silent}
      ${AndIf} $R1 = 1
        MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} could not be closed. Close it and try again."
      ${EndIf}
      Quit
    ${EndIf}
    ${If} $R1 = 1
      MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION \
        "${PRODUCT} is running. Choose OK to close it and continue, or Cancel to stop." \
        /SD IDOK IDOK end
      SetErrorLevel 2
      Quit
    ${EndIf}
    end:
    Call ${un}EndRunningDovra
    StrCpy $R2 1
    StrCpy $R0 50
  ${Loop}
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_FUNCTION ""
!insertmacro CLOSE_RUNNING_FUNCTION "un."

; ---- install ---------------------------------------------------------------------------------

Section
  ; Waits 5 s for the program that started an update; asks only in an interactive installation.
  ${If} $Update = 1
    Push 50
  ${Else}
    Push 0
  ${EndIf}
  ${If} ${Silent}
  ${OrIf} $Passive = 1
    Push 0
  ${Else}
    Push 1
  ${EndIf}
  Call CloseRunningDovra

  ${If} $RuntimeMissing = 1
    DetailPrint "${RUNTIME_MISSING}"
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "/oname=dovra.exe" "${PROGRAM}"
  File "/oname=WebView2Loader.dll" "${LOADER}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; An update of an existing installation leaves the shortcut where the user put it, or away.
  ${If} $Update <> 1
  ${OrIf} $Existing == ""
!ifdef SIGNER
    CreateShortcut "${SHORTCUT}" "$INSTDIR\dovra.exe" "" "$INSTDIR\dovra.exe" 0 SW_SHOWNORMAL "" \
      "${PRODUCT}, signed by ${SIGNER}"
!else
    CreateShortcut "${SHORTCUT}" "$INSTDIR\dovra.exe" "" "$INSTDIR\dovra.exe" 0
!endif
  ${EndIf}

  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\dovra.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
!ifdef SIGNER
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Comments" "Signed by ${SIGNER}"
!endif
SectionEnd

Function .onInstSuccess
  ${If} $Run = 1
    ${If} $ProgramArgs == ""
      Exec '"$INSTDIR\dovra.exe"'
    ${Else}
      Exec '"$INSTDIR\dovra.exe" $ProgramArgs'
    ${EndIf}
  ${EndIf}
FunctionEnd

; ---- uninstall -------------------------------------------------------------------------------

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Uninstall"
  Push 0
  ${If} ${Silent}
    Push 0
  ${Else}
    Push 1
  ${EndIf}
  Call un.CloseRunningDovra

  Delete "$INSTDIR\dovra.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\uninstall.exe"
  ; Only an empty folder is removed: a folder the user chose may hold other files.
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The dovra: link registration, when it points at this installation's program.
  ReadRegStr $0 HKCU "Software\Classes\dovra\shell\open\command" ""
  ${If} $0 == '"$INSTDIR\dovra.exe" "%1"'
    DeleteRegKey HKCU "Software\Classes\dovra"
  ${EndIf}
SectionEnd
