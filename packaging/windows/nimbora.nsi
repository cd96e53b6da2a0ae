; The Windows installer of the Nimbora probe, built on Linux by scripts/package-windows.sh with
; makensis -DVERSION=... -DAGENT=... -DCONSOLE=... -DOUTFILE=...
; It copies the programs and leaves every dealing with the service manager to the agent's own
; verbs (install, start, stop, uninstall), whose exit codes decide what happens next. Each run
; writes what it did, and on a failure why, to %TEMP%\nimbora-setup.log (the uninstaller to
; %TEMP%\nimbora-uninstall.log), so that a silent run can be read by a script.

Unicode true
Target amd64-unicode
ManifestSupportedOS all
RequestExecutionLevel admin

!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include nsDialogs.nsh

!define PRODUCT "Nimbora"
!define PUBLISHER "Nimbora"
!define SERVICE_KEY "SYSTEM\CurrentControlSet\Services\NimboraAgent"
!define ARP_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Nimbora"
; The collector settings last given to the installer, shown again on the page of an upgrade and
; put back when an upgrade's new settings are refused.
!define SETUP_KEY "Software\Nimbora\Setup"
!define SHORTCUT "$SMPROGRAMS\Nimbora Console.lnk"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
ShowInstDetails show
ShowUninstDetails show

Var CollectorUrl
Var CollectorCa
Var PreviousVersion  ; empty on a first install
Var PreviousUrl
Var PreviousCa
Var Log
Var UrlField
Var CaField

Page custom CollectorPage CollectorPageLeave
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; A line in the details and in the log file.
!macro Say text
  DetailPrint "${text}"
  FileWrite $Log "${text}$\r$\n"
!macroend

; Says why, in a message box unless silent, and ends the run with exit code 2.
!macro Fail text
  !insertmacro Say "Failed: ${text}"
  FileClose $Log
  MessageBox MB_ICONSTOP|MB_OK "${text}" /SD IDOK
  SetErrorLevel 2
  Quit
!macroend

; Runs one verb of the installed agent: its exit code in $0 ("error" when it could not be run);
; its output goes to the details and the log, and its last line, which says why a verb failed,
; into $1.
!macro Verb verb
  !insertmacro Say "nimbora-agent.exe ${verb}"
  nsExec::ExecToStack '"$INSTDIR\nimbora-agent.exe" ${verb}'
  Pop $0
  Pop $1
  !insertmacro Say "$1"
  Push $1
  !ifdef __UNINSTALL__
    Call un.LastLine
  !else
    Call LastLine
  !endif
  Pop $1
!macroend

; The last line of a text, without its line end and without the time and source that the
; agent's log lines start with ("2026/01/02 03:04:05.678901 main.cpp:73: ").
!macro LastLineFunction prefix
Function ${prefix}LastLine
  Exch $R0
  Push $R1
  Push $R2
  ; Line ends at the end go first.
  ${Do}
    StrCpy $R1 $R0 1 -1
    ${If} $R1 != "$\r"
    ${AndIf} $R1 != "$\n"
      ${Break}
    ${EndIf}
    StrCpy $R0 $R0 -1
  ${Loop}
  StrLen $R2 $R0
  ${Do}
    ${If} $R2 == 0
      ${Break}
    ${EndIf}
    IntOp $R2 $R2 - 1
    StrCpy $R1 $R0 1 $R2
    ${If} $R1 == "$\n"
      IntOp $R2 $R2 + 1
      StrCpy $R0 $R0 "" $R2
      ${Break}
    ${EndIf}
  ${Loop}
  ; A line that starts with a digit starts with the time.
  StrCpy $R1 $R0 1
  IntOp $R2 $R1 + 0
  ${If} $R1 == $R2
    ${WordFind} $R0 ": " "+1}" $R0
  ${EndIf}
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd
!macroend
!insertmacro LastLineFunction ""
!insertmacro LastLineFunction "un."

!macro OpenLog name
  SetShellVarContext all
  SetRegView 64
  FileOpen $Log "$TEMP\${name}" w
!macroend

!macro RequireAdministrator
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    !insertmacro Fail "Run the installer as an administrator."
  ${EndIf}
!macroend

Function .onInit
  !insertmacro OpenLog "nimbora-setup.log"
  !insertmacro Say "Nimbora ${VERSION} setup"
  !insertmacro RequireAdministrator
  ReadRegStr $PreviousVersion HKLM "${ARP_KEY}" "DisplayVersion"
  ReadRegStr $0 HKLM "${ARP_KEY}" "InstallLocation"
  ${If} $0 != ""
    StrCpy $INSTDIR $0
  ${EndIf}
  ReadRegStr $PreviousUrl HKLM "${SETUP_KEY}" "CollectorURL"
  ReadRegStr $PreviousCa HKLM "${SETUP_KEY}" "CollectorCA"
  ${If} $PreviousVersion != ""
    ${VersionCompare} "$PreviousVersion" "${VERSION}" $0
    ${If} $0 == 1
      !insertmacro Fail "Nimbora $PreviousVersion, newer than ${VERSION}, is installed."
    ${EndIf}
  ${EndIf}
  Push "/COLLECTOR_URL="
  Call GetOption
  Pop $CollectorUrl
  Push "/COLLECTOR_CA="
  Call GetOption
  Pop $CollectorCa
  ${If} ${Silent}
    Call CheckSettings
    ${If} $R9 != ""
      !insertmacro Fail $R9
    ${EndIf}
  ${Else}
    ; The page shows what the last install was given; left so, they count as not given.
    ${If} $CollectorUrl == ""
    ${AndIf} $CollectorCa == ""
      StrCpy $CollectorUrl $PreviousUrl
      StrCpy $CollectorCa $PreviousCa
    ${EndIf}
  ${EndIf}
FunctionEnd

; The value of a /NAME=value option of the command line, empty when it is not there. The value
; runs to the next " /" or, in quotes, to the closing quote; NSIS's GetOptions would end it at the
; first "/", the one of "https://".
Function GetOption
  Exch $R0
  Push $R1
  ${GetParameters} $R1
  ClearErrors
  ${WordFind} " $R1" " $R0" "E+1}" $R0
  ${If} ${Errors}
    StrCpy $R0 ""
  ${Else}
    StrCpy $R1 $R0 1
    ${If} $R1 == '"'
      StrCpy $R0 $R0 "" 1
      ${WordFind} $R0 '"' "+1{" $R0
    ${Else}
      ${WordFind} $R0 " /" "+1{" $R0
    ${EndIf}
  ${EndIf}
  Pop $R1
  Exch $R0
FunctionEnd

; A first install needs the collector's address; an upgrade keeps the recorded settings unless
; the address is given again. A CA file must exist; it is recorded with its full path, since
; the service starts in a folder of its own. What is wrong goes into $R9, empty when nothing is.
Function CheckSettings
  StrCpy $R9 ""
  ${If} $PreviousVersion != ""
  ${AndIf} $CollectorUrl == $PreviousUrl
  ${AndIf} $CollectorCa == $PreviousCa
    StrCpy $CollectorUrl ""
    StrCpy $CollectorCa ""
  ${EndIf}
  ${If} $CollectorUrl == ""
    ${If} $CollectorCa != ""
      StrCpy $R9 "Give the collector's address (/COLLECTOR_URL=https://...) with its CA."
    ${ElseIf} $PreviousVersion == ""
      StrCpy $R9 "Give the collector's address (/COLLECTOR_URL=https://...)."
    ${EndIf}
  ${ElseIf} $CollectorCa != ""
    ; The full path is empty for a file that is not there.
    GetFullPathName $R8 $CollectorCa
    ${If} $R8 == ""
    ${OrIfNot} ${FileExists} $R8
      StrCpy $R9 "The collector's CA file $CollectorCa does not exist."
    ${Else}
      StrCpy $CollectorCa $R8
    ${EndIf}
  ${EndIf}
FunctionEnd

Function CollectorPage
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 24u "The address of the collector this probe reports to (https://host[:port]):"
  Pop $0
  ${NSD_CreateText} 0 26u 100% 12u $CollectorUrl
  Pop $UrlField
  ${NSD_CreateLabel} 0 48u 100% 24u "The collector's CA certificate (a PEM file), only for a collector with a private CA:"
  Pop $0
  ${NSD_CreateText} 0 74u 100% 12u $CollectorCa
  Pop $CaField
  nsDialogs::Show
FunctionEnd

Function CollectorPageLeave
  ${NSD_GetText} $UrlField $CollectorUrl
  ${NSD_GetText} $CaField $CollectorCa
  Call CheckSettings
  ${If} $R9 != ""
    MessageBox MB_ICONEXCLAMATION|MB_OK $R9
    Abort
  ${EndIf}
FunctionEnd

; The settings for the install verb, which reads them from its environment.
Function SetCollectorEnvironment
  System::Call 'kernel32::SetEnvironmentVariableW(w "NIMBORA_COLLECTOR_URL", w r0) i'
  ${If} $1 == ""
    System::Call 'kernel32::SetEnvironmentVariableW(w "NIMBORA_COLLECTOR_CA", p 0) i'
  ${Else}
    System::Call 'kernel32::SetEnvironmentVariableW(w "NIMBORA_COLLECTOR_CA", w r1) i'
  ${EndIf}
FunctionEnd

Function RemovePrograms
  ; A folder that is the current one cannot be removed.
  SetOutPath "$TEMP"
  Delete "$INSTDIR\nimbora-agent.exe"
  Delete "$INSTDIR\nimbora-console.exe"
  RMDir "$INSTDIR"
FunctionEnd

; Registers the service with the settings given; on an upgrade a refusal puts the previous
; registration back before failing, so the probe goes on as it was.
Function RegisterService
  StrCpy $0 $CollectorUrl
  StrCpy $1 $CollectorCa
  Call SetCollectorEnvironment
  !insertmacro Verb install
  ${If} $0 == 0
    Return
  ${EndIf}
  StrCpy $2 $1
  ${If} $PreviousVersion == ""
    Call RemovePrograms
  ${Else}
    StrCpy $0 $PreviousUrl
    StrCpy $1 $PreviousCa
    Call SetCollectorEnvironment
    !insertmacro Verb install
    !insertmacro Verb start
  ${EndIf}
  !insertmacro Fail "The service could not be installed: $2"
FunctionEnd

Section
  ${If} $PreviousVersion == ""
    !insertmacro Say "Installing into $INSTDIR"
  ${Else}
    !insertmacro Say "Upgrading $PreviousVersion in $INSTDIR"
    ; A service that was not running leaves stop with a failure and nothing to do.
    !insertmacro Verb stop
    ${If} $CollectorUrl != ""
      !insertmacro Verb uninstall
      ${If} $0 != 0
        !insertmacro Verb start
        !insertmacro Fail "The service could not be re-registered: $1"
      ${EndIf}
      Call RegisterService
    ${EndIf}
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "/oname=nimbora-agent.exe" "${AGENT}"
  File "/oname=nimbora-console.exe" "${CONSOLE}"

  ${If} $PreviousVersion == ""
    Call RegisterService
  ${EndIf}
  !insertmacro Verb start
  ${If} $0 != 0
    StrCpy $2 $1
    ${If} $PreviousVersion == ""
      !insertmacro Verb uninstall
      Call RemovePrograms
    ${EndIf}
    !insertmacro Fail "The service did not start: $2"
  ${EndIf}

  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\nimbora-console.exe"
  WriteRegStr HKLM "${ARP_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${ARP_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${ARP_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${ARP_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${ARP_KEY}" "DisplayIcon" "$INSTDIR\nimbora-console.exe"
  WriteRegStr HKLM "${ARP_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${ARP_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${ARP_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${ARP_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${ARP_KEY}" "EstimatedSize" $0
  ${If} $CollectorUrl != ""
    WriteRegStr HKLM "${SETUP_KEY}" "CollectorURL" $CollectorUrl
    WriteRegStr HKLM "${SETUP_KEY}" "CollectorCA" $CollectorCa
  ${EndIf}
  !insertmacro Say "Nimbora ${VERSION} is installed and its service runs."
  FileClose $Log
SectionEnd

Function un.onInit
  !insertmacro OpenLog "nimbora-uninstall.log"
  !insertmacro RequireAdministrator
FunctionEnd

; The data folder (database, text log) stays unless /REMOVEDATA is given or, without /S, the
; question is answered yes.
Section Uninstall
  !insertmacro Say "Removing Nimbora from $INSTDIR"
  ClearErrors
  ReadRegStr $0 HKLM "${SERVICE_KEY}" "ImagePath"
  ${IfNot} ${Errors}
    !insertmacro Verb stop
    !insertmacro Verb uninstall
    ${If} $0 != 0
      !insertmacro Fail "The service could not be uninstalled: $1"
    ${EndIf}
  ${EndIf}
  Delete "${SHORTCUT}"
  SetOutPath "$TEMP"
  Delete "$INSTDIR\nimbora-agent.exe"
  Delete "$INSTDIR\nimbora-console.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${ARP_KEY}"
  DeleteRegKey HKLM "${SETUP_KEY}"
  DeleteRegKey /ifempty HKLM "Software\Nimbora"

  ReadEnvStr $2 ProgramData
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  ${If} ${Errors}
    MessageBox MB_YESNO|MB_ICONQUESTION "Also delete the probe's data ($2\Nimbora)? It keeps the database and the log." /SD IDNO IDNO keep
  ${EndIf}
  RMDir /r "$2\Nimbora"
  !insertmacro Say "Removed the data folder $2\Nimbora."
  keep:
  !insertmacro Say "Nimbora is removed."
  FileClose $Log
SectionEnd
