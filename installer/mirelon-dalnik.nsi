; The Windows installer: installs Mirelon Dalnik for the current user (no administrator rights),
; with a Start-menu entry and an uninstaller.
;
;   makensis -DVERSION=0.1.2 -DPROGRAM_DIR=<folder with the exe and WebView2Loader.dll>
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
!define PROGRAM_EXE "mirelon-dalnik.exe"
!define IDENTIFIER "io.mirelon.dalnik"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
; How long an update or an uninstall waits for an ending program to release its files, in steps
; of 250 ms.
!define REPLACE_TRIES 80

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

; Everything the install and the program wrote for this user: the program's files, its Start-menu
; entry, its uninstall record, its launch-at-login values and its preferences folder.
Section "Uninstall"
  !insertmacro RemoveWhenFree Delete "$INSTDIR\${PROGRAM_EXE}" ${REPLACE_TRIES}
  !insertmacro RemoveWhenFree Delete "$INSTDIR\WebView2Loader.dll" ${REPLACE_TRIES}
  Delete "$INSTDIR\uninstall.exe"
  !insertmacro RemoveWhenFree RMDir "$INSTDIR" ${REPLACE_TRIES}
  Delete "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT_NAME}"
  DeleteRegValue HKCU "${APPROVED_KEY}" "${PRODUCT_NAME}"
  RMDir /r "$APPDATA\${IDENTIFIER}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
