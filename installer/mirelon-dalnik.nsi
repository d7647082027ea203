; The Windows installer: installs Mirelon Dalnik for the current user (no administrator rights),
; with a Start-menu entry and an uninstaller.
;
;   makensis -DVERSION=0.1.2 -DIDENTIFIER=<the program's DALNIK_APP_IDENTIFIER>
;            -DPROGRAM_DIR=<folder with the exe and WebView2Loader.dll>
;            -DICON=<the program's .ico> -DOUTFILE=<installer path> mirelon-dalnik.nsi
;
; Arguments of the installer:
;   /S                   silent: no window at all (NSIS's own)
;   /P                   passive: progress only, nothing to click, closes by itself
;   /R                   start the program when the install has ended
;   /UPDATE              an update over an installed copy: the program that started it is ending, so
;                        its files are retried until they can be replaced
;   /ARGS a b ...        the rest of the command line goes to the program started by /R
; The updater starts it as: installer /P /R /UPDATE /ARGS [the program's own arguments].
Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include FileFunc.nsh
!include StrFunc.nsh
${StrStr}

!ifndef VERSION
  !error "VERSION is not defined"
!endif
; The identifier the program was built with: it names the program's preferences folder, its
; session window and the uninstall record.
!ifndef IDENTIFIER
  !error "IDENTIFIER is not defined"
!endif
!ifndef PROGRAM_DIR
  !error "PROGRAM_DIR is not defined"
!endif
!ifndef ICON
  !error "ICON is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "Mirelon Dalnik_${VERSION}_x64-setup.exe"
!endif

!define PRODUCT_NAME "Mirelon Dalnik"
!define PROGRAM_NAME "mirelon-dalnik"
!define PROGRAM_EXE "${PROGRAM_NAME}.exe"
; The webview's data, which the program keeps in a folder named after its executable.
!define WEBVIEW_DATA_DIR "$LOCALAPPDATA\${PROGRAM_NAME}\WebView2"
; The running copy's message-only window and the message that asks it to quit.
!define INSTANCE_CLASS "${IDENTIFIER}.instance"
!define INSTANCE_QUIT "${IDENTIFIER}.quit"
!define INSTANCE_QUITTING 1
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
; How long an update or an uninstall waits for an ending program to release its files, in steps
; of 250 ms.
!define REPLACE_TRIES 80
; How long the uninstaller waits for the running copy to end once it has agreed to quit, in ms.
!define QUIT_WAIT_MS 20000

Name "${PRODUCT_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT_NAME}"
; The installer, the uninstaller and the Start-menu entry show the program's own icon.
Icon "${ICON}"
UninstallIcon "${ICON}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT_NAME} installer"
VIAddVersionKey "LegalCopyright" ""
ShowInstDetails show
ShowUninstDetails show

Var Passive
Var Restart
Var Update
Var ProgramArgs

Page instfiles
UninstPage instfiles

Function .onInit
  SetShellVarContext current
  ${GetParameters} $R0
  ; The program's own arguments: everything after the first " /ARGS".
  StrCpy $ProgramArgs ""
  ${StrStr} $R1 " $R0" " /ARGS"
  ${If} $R1 != ""
    StrCpy $ProgramArgs $R1 "" 6
    StrCpy $R2 $ProgramArgs 1
    ${If} $R2 == " "
      StrCpy $ProgramArgs $ProgramArgs "" 1
    ${EndIf}
    ; The options are read only before /ARGS.
    StrLen $R3 $R1
    StrLen $R4 " $R0"
    IntOp $R4 $R4 - $R3
    StrCpy $R0 " $R0" $R4
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/P" $R2
  ${IfNot} ${Errors}
    StrCpy $Passive 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/R" $R2
  ${IfNot} ${Errors}
    StrCpy $Restart 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/UPDATE" $R2
  ${IfNot} ${Errors}
    StrCpy $Update 1
  ${EndIf}
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
FunctionEnd

; Removes one file (REMOVE Delete) or empty folder (REMOVE RMDir) of the install, trying up to TRIES
; times 250 ms apart: a program that is ending (the one that started an update, one just quit
; before an uninstall, or the update's installer itself) holds its files and its working folder
; for a moment. Sets the error flag when it is still there.
!macro RemoveWhenFree REMOVE PATH TRIES
  StrCpy $R5 0
  ${Do}
    ClearErrors
    ${REMOVE} "${PATH}"
    ${IfNot} ${FileExists} "${PATH}"
      ClearErrors
      ${Break}
    ${EndIf}
    IntOp $R5 $R5 + 1
    ${If} $R5 >= ${TRIES}
      SetErrors
      ${Break}
    ${EndIf}
    Sleep 250
  ${Loop}
!macroend

; Replaces one file of the install folder; only an update waits for the old one to be free.
!macro ReplaceFile NAME
  ${If} $Update == 1
    !insertmacro RemoveWhenFree Delete "$INSTDIR\${NAME}" ${REPLACE_TRIES}
  ${Else}
    !insertmacro RemoveWhenFree Delete "$INSTDIR\${NAME}" 1
  ${EndIf}
  ${If} ${Errors}
    DetailPrint "Cannot replace $INSTDIR\${NAME}: is ${PRODUCT_NAME} still running?"
    SetErrorLevel 2
    Abort
  ${EndIf}
  File "${PROGRAM_DIR}\${NAME}"
!macroend

Section "Install"
  SetOutPath "$INSTDIR"
  !insertmacro ReplaceFile "${PROGRAM_EXE}"
  !insertmacro ReplaceFile "WebView2Loader.dll"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${PRODUCT_NAME}.lnk" "$INSTDIR\${PROGRAM_EXE}" "" "$INSTDIR\${PROGRAM_EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$\"$INSTDIR\${PROGRAM_EXE}$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $R0 $R1 $R2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $R0

  ${If} $Restart == 1
    ${If} $ProgramArgs == ""
      Exec "$\"$INSTDIR\${PROGRAM_EXE}$\""
    ${Else}
      Exec "$\"$INSTDIR\${PROGRAM_EXE}$\" $ProgramArgs"
    ${EndIf}
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

; Asks the session's running copy, if any, to quit through its instance window and waits for its
; process to end. A copy that is still starting answers no and is asked again, up to
; REPLACE_TRIES times. Sets the error flag when a copy still runs.
Function un.EndRunningCopy
  System::Call 'user32::RegisterWindowMessageW(w "${INSTANCE_QUIT}") i .r5'
  StrCpy $6 0
  ClearErrors
  ${Do}
    ; HWND_MESSAGE (-3): only message-only windows.
    System::Call 'user32::FindWindowExW(p -3, p 0, w "${INSTANCE_CLASS}", p 0) p .r0'
    ${If} $0 == 0
      ClearErrors
      ${Break}
    ${EndIf}
    StrCpy $1 0
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1) i'
    ; SYNCHRONIZE: enough to wait for the process.
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'
    StrCpy $3 0
    ; SMTO_ABORTIFHUNG (2), at most 5 s.
    System::Call 'user32::SendMessageTimeoutW(p r0, i r5, p 0, p 0, i 2, i 5000, *p .r3) p'
    StrCpy $4 ""
    ${If} $2 != 0
      ${If} $3 == ${INSTANCE_QUITTING}
        System::Call 'kernel32::WaitForSingleObject(p r2, i ${QUIT_WAIT_MS}) i .r4'
      ${Else}
        System::Call 'kernel32::WaitForSingleObject(p r2, i 250) i .r4'
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r2)'
    ${Else}
      Sleep 250
    ${EndIf}
    ; WAIT_OBJECT_0: that copy has ended; look for another.
    ${If} $4 == 0
      ${Continue}
    ${EndIf}
    ${If} $3 == ${INSTANCE_QUITTING}
    ${AndIf} $2 != 0
      SetErrors
      ${Break}
    ${EndIf}
    IntOp $6 $6 + 1
    ${If} $6 >= ${REPLACE_TRIES}
      SetErrors
      ${Break}
    ${EndIf}
  ${Loop}
FunctionEnd

; Everything the install and the program wrote for this user: the program's files, its Start-menu
; entry, its uninstall record, its launch-at-login values, its preferences folder and the
; webview's data. A running copy is ended first; when that fails, or the program's files stay in
; use, nothing is removed.
Section "Uninstall"
  Call un.EndRunningCopy
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT_NAME} is running and could not be ended. Quit it from its tray icon, then run the uninstaller again. Nothing was removed." /SD IDOK
    DetailPrint "${PRODUCT_NAME} is still running: nothing was removed."
    SetErrorLevel 2
    Abort
  ${EndIf}
  ; The program first: while anything runs it, it cannot be removed, and nothing else is touched.
  !insertmacro RemoveWhenFree Delete "$INSTDIR\${PROGRAM_EXE}" ${REPLACE_TRIES}
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "$INSTDIR\${PROGRAM_EXE} is in use. Quit ${PRODUCT_NAME}, then run the uninstaller again. Nothing was removed." /SD IDOK
    DetailPrint "$INSTDIR\${PROGRAM_EXE} is in use: nothing was removed."
    SetErrorLevel 2
    Abort
  ${EndIf}
  !insertmacro RemoveWhenFree Delete "$INSTDIR\WebView2Loader.dll" ${REPLACE_TRIES}
  Delete "$INSTDIR\uninstall.exe"
  !insertmacro RemoveWhenFree RMDir "$INSTDIR" ${REPLACE_TRIES}
  Delete "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT_NAME}"
  DeleteRegValue HKCU "${APPROVED_KEY}" "${PRODUCT_NAME}"
  RMDir /r "$APPDATA\${IDENTIFIER}"
  ; The webview's helper processes may hold its data for a moment after the program has ended.
  !insertmacro RemoveWhenFree "RMDir /r" "${WEBVIEW_DATA_DIR}" ${REPLACE_TRIES}
  RMDir "$LOCALAPPDATA\${PROGRAM_NAME}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
