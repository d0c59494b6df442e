; The shop's setup program: a per-user install (no administrator) of an
; application on Kestavion Server, its upgrade in place and its uninstaller.
; scripts/package windows makes it with makensis and these definitions:
;   NAME       the application's name ("Shop POS")
;   VERSION    its version (X.Y.Z)
;   STAGE      the folder holding everything to install, and install-manifest.txt
;   OUTFILE    the setup to write
;   ICON       the setup's and the shortcuts' icon (.ico)
;   BUNDLE_KEY (optional) the key of the application bundle
;   SIGN_COMMAND (optional) signs the file it is given, in place
;
; Install:   Setup.exe [/S] [/ALLOWOTHERTILLS] [/D=FOLDER]
;            (default folder %LOCALAPPDATA%\Programs\NAME; /ALLOWOTHERTILLS
;            chooses the optional step "Allow other tills on this network")
; Uninstall: uninstall.exe [/S] [/REMOVEDATA]
; Exit codes: 0 done, 1 cancelled or failed, 2 the program would not stop or
; the backup before an upgrade failed (nothing changed), 3 a newer version is
; installed (nothing changed).
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"
!include "TextFunc.nsh"
!include "Sections.nsh"

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${NAME}"
!define MANIFEST "install-manifest.txt"
; 1 under the Uninstall key once the step "Allow other tills on this network"
; added this installation's firewall rules: the uninstaller removes them.
!define OTHER_TILLS_VALUE "OtherTillsAllowed"

!ifdef SIGN_COMMAND
!uninstfinalize '"${SIGN_COMMAND}" "%1"' = 0
!finalize '"${SIGN_COMMAND}" "%1"' = 0
!endif

Name "${NAME}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\${NAME}"
BrandingText "${NAME} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${NAME}"
VIAddVersionKey /LANG=1033 "FileDescription" "${NAME} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "Kestavion"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Kestavion"

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var Installed      ; the version installed now, or empty
Var RemoveData     ; 1: the uninstaller removes the shop's data too

Function .onInit
  ReadRegStr $Installed HKCU "${UNINST_KEY}" "DisplayVersion"
  ${If} $Installed != ""
    ${VersionCompare} "${VERSION}" "$Installed" $0
    ${If} $0 == 2
      MessageBox MB_ICONSTOP "${NAME} $Installed is installed, which is newer than this setup (${VERSION}). Nothing was changed." /SD IDOK
      SetErrorLevel 3
      Quit
    ${EndIf}
    ; An upgrade goes where the installed version is, unless /D= says otherwise.
    ReadRegStr $0 HKCU "${UNINST_KEY}" "InstallLocation"
    ${If} $0 != ""
    ${AndIf} $INSTDIR == "$LOCALAPPDATA\Programs\${NAME}"
      StrCpy $INSTDIR $0
    ${EndIf}
  ${EndIf}
  Call ChooseSteps
FunctionEnd

; Stops the program of this installation, if it runs. Leaves 1 on the stack
; when it is stopped (or none ran), 0 when it would not stop.
!macro StopProgram
  ${If} ${FileExists} "$INSTDIR\kestavion-server.exe"
    nsExec::ExecToLog '"$INSTDIR\kestavion-server.exe" --stop'
    Pop $0
    ${If} $0 == 0
    ${OrIf} $0 == 3
      Push 1
    ${Else}
      Push 0
    ${EndIf}
  ${Else}
    Push 1
  ${EndIf}
!macroend

; Deletes what the manifest at $INSTDIR names (files, then the folders they
; were in, when empty): never anything the setup did not install.
!macro RemoveInstalledFiles un
Function ${un}RemoveInstalledFiles
  ClearErrors
  FileOpen $1 "$INSTDIR\${MANIFEST}" r
  ${If} ${Errors}
    Return
  ${EndIf}
  ${Do}
    ClearErrors
    FileRead $1 $2
    ${If} ${Errors}
      ${ExitDo}
    ${EndIf}
    ; Without the line's end.
    ${TrimNewLines} "$2" $2
    StrCpy $3 $2 2
    ${If} $3 == "D "
      StrCpy $2 $2 "" 2
      RMDir "$INSTDIR\$2"
    ${ElseIf} $3 == "F "
      StrCpy $2 $2 "" 2
      Delete "$INSTDIR\$2"
    ${EndIf}
  ${Loop}
  FileClose $1
FunctionEnd
!macroend
!insertmacro RemoveInstalledFiles ""
!insertmacro RemoveInstalledFiles "un."

Section "${NAME}" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  ${If} $Installed != ""
  ${OrIf} ${FileExists} "$INSTDIR\kestavion-server.exe"
    DetailPrint "Stopping ${NAME}..."
    !insertmacro StopProgram
    Pop $0
    ${If} $0 != 1
      MessageBox MB_ICONSTOP "${NAME} is running and did not stop. Close it and run the setup again. Nothing was changed." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    ${If} ${FileExists} "$INSTDIR\mariadb\data\*.*"
      DetailPrint "Backing up the shop's databases..."
      nsExec::ExecToLog '"$INSTDIR\kestavion-server.exe" --backup-now'
      Pop $0
      ${If} $0 != 0
        MessageBox MB_ICONSTOP "The backup before the upgrade failed (status $0), so nothing was changed. The Server log in $INSTDIR\tmp says why." /SD IDOK
        SetErrorLevel 2
        Quit
      ${EndIf}
    ${EndIf}
    DetailPrint "Removing the files of the installed version..."
    Call RemoveInstalledFiles
  ${EndIf}

  File /r "${STAGE}/*.*"

!ifdef BUNDLE_KEY
  ; The settings keep every line the shop or the program wrote; the new
  ; bundle's key is added at the end, where it wins over an older one.
  ClearErrors
  FileOpen $0 "$INSTDIR\kestavion.conf" a
  ${IfNot} ${Errors}
    FileSeek $0 0 END
    FileWrite $0 "$\r$\nbundle_key = ${BUNDLE_KEY}$\r$\n"
    FileClose $0
  ${EndIf}
!endif

  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\kestavion.exe" "" "$INSTDIR\kestavion.exe" 0
  CreateShortcut "$DESKTOP\${NAME}.lnk" "$INSTDIR\kestavion.exe" "" "$INSTDIR\kestavion.exe" 0

  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "Kestavion"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\kestavion.exe,0"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
SectionEnd

; Optional, off unless chosen (or /ALLOWOTHERTILLS when silent): inbound
; firewall rules for this installation's PHP and programs, on private
; networks only, so that other tills reach this one without the firewall's
; prompt over the splash (a standard user cannot answer it). The program's
; command asks Windows for an administrator's approval (the consent prompt)
; for this one step; the rest of the setup stays per user.
Section /o "Allow other tills on this network" SecOtherTills
  DetailPrint "Allowing other tills on this network (an administrator's approval is asked for)..."
  nsExec::ExecToLog '"$INSTDIR\kestavion-server.exe" --allow-other-tills'
  Pop $0
  ${If} $0 == 0
    WriteRegDWORD HKCU "${UNINST_KEY}" "${OTHER_TILLS_VALUE}" 1
  ${ElseIf} $0 == 4
    MessageBox MB_ICONEXCLAMATION "Other tills on this network cannot reach this one yet: allowing them needs an administrator's approval, which was not given. ${NAME} works on this till. Run this setup again and choose $\"Allow other tills on this network$\" when an administrator is at hand." /SD IDOK
  ${Else}
    MessageBox MB_ICONEXCLAMATION "Other tills on this network cannot reach this one yet: the step $\"Allow other tills on this network$\" failed (status $0; the setup's details say why). ${NAME} works on this till. Run this setup again and choose the step to try once more." /SD IDOK
  ${EndIf}
SectionEnd

; The setup's switches that choose steps (silent installs have no page).
Function ChooseSteps
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/ALLOWOTHERTILLS" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecOtherTills}
  ${EndIf}
FunctionEnd

Function un.onInit
  StrCpy $RemoveData 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    StrCpy $RemoveData 1
  ${EndIf}
FunctionEnd

Section "Uninstall"
  !insertmacro StopProgram
  Pop $0
  ${If} $0 != 1
    MessageBox MB_ICONSTOP "${NAME} is running and did not stop. Close it and run the uninstaller again." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ; The firewall rules the step added go first, while the program that
  ; removes them is still there (with an administrator's approval).
  ReadRegDWORD $0 HKCU "${UNINST_KEY}" "${OTHER_TILLS_VALUE}"
  ${If} $0 == 1
  ${AndIf} ${FileExists} "$INSTDIR\kestavion-server.exe"
    DetailPrint "Removing the firewall rules for other tills (an administrator's approval is asked for)..."
    nsExec::ExecToLog '"$INSTDIR\kestavion-server.exe" --disallow-other-tills'
    Pop $0
    ${If} $0 != 0
      MessageBox MB_ICONEXCLAMATION "The firewall rules that let other tills reach ${NAME} stay (status $0): an administrator can remove the rules named $\"Kestavion other tills ...$\" in Windows Defender Firewall." /SD IDOK
    ${EndIf}
  ${EndIf}

  ${IfNot} ${Silent}
  ${AndIf} $RemoveData == 0
    MessageBox MB_YESNO|MB_ICONQUESTION "Remove the shop's data too (the databases, settings and logs)? A copy is kept in your Documents folder first." IDNO +2
    StrCpy $RemoveData 1
  ${EndIf}

  ; The shop's data goes only once a copy of it is safe in Documents: a
  ; backup by the program (backup_dir pointed there), else the stopped
  ; database folder itself; the settings in both cases.
  StrCpy $8 0
  ${If} $RemoveData == 1
    ${GetTime} "" "L" $0 $1 $2 $3 $4 $5 $6
    StrCpy $7 "$DOCUMENTS\${NAME} data $2-$1-$0 $4$5$6"
    ClearErrors
    CreateDirectory "$7"
    ${If} ${FileExists} "$INSTDIR\kestavion.conf"
      CopyFiles /SILENT "$INSTDIR\kestavion.conf" "$7"
    ${EndIf}
    ${IfNot} ${Errors}
    ${AndIf} ${FileExists} "$INSTDIR\mariadb\data\*.*"
      FileOpen $9 "$INSTDIR\kestavion.conf" a
      ${IfNot} ${Errors}
        FileSeek $9 0 END
        FileWrite $9 "$\r$\nbackup_dir = $7$\r$\n"
        FileClose $9
        nsExec::ExecToLog '"$INSTDIR\kestavion-server.exe" --backup-now'
        Pop $0
        ; Only a backup that is where it was asked to go counts.
        ${If} $0 == 0
          FindFirst $0 $1 "$7\*.sql.gz"
          ${If} $1 != ""
            StrCpy $8 1
          ${EndIf}
          FindClose $0
        ${EndIf}
      ${EndIf}
      ClearErrors
      ${If} $8 == 0
        CopyFiles /SILENT "$INSTDIR\mariadb\data" "$7"
        ${IfNot} ${Errors}
          StrCpy $8 1
        ${EndIf}
      ${EndIf}
    ${ElseIfNot} ${Errors}
      ; No database yet: the settings are all there is.
      StrCpy $8 1
    ${EndIf}
  ${EndIf}

  Call un.RemoveInstalledFiles
  Delete "$INSTDIR\${MANIFEST}"
  Delete "$SMPROGRAMS\${NAME}.lnk"
  Delete "$DESKTOP\${NAME}.lnk"
  DeleteRegKey HKCU "${UNINST_KEY}"
  Delete "$INSTDIR\uninstall.exe"

  ${If} $RemoveData == 1
    ${If} $8 == 1
      RMDir /r "$INSTDIR"
      DetailPrint "The shop's data was removed; a copy is in $7."
    ${Else}
      MessageBox MB_ICONEXCLAMATION "No copy of the shop's data could be made in $7, so the data stays in $INSTDIR." /SD IDOK
      SetErrorLevel 1
    ${EndIf}
  ${Else}
    RMDir "$INSTDIR"
    ${If} ${FileExists} "$INSTDIR\*.*"
      MessageBox MB_ICONINFORMATION "The shop's data (databases, settings, logs) stays in $INSTDIR." /SD IDOK
    ${EndIf}
  ${EndIf}
SectionEnd
