; A silent 64-bit installer that installs nothing and writes the command line it received, as
; UTF-16 text, to the file named by the variable DOVRA_INSTALLER_RECORD (first under a ".part"
; name, then renamed, so that the file appears whole).
Unicode true
Target amd64-unicode
Name "Dovra"
OutFile "${OUTFILE}"
SilentInstall silent
RequestExecutionLevel user

Section
  ReadEnvStr $0 DOVRA_INSTALLER_RECORD
  StrCmp $0 "" done
  FileOpen $1 "$0.part" w
  FileWriteUTF16LE $1 $CMDLINE
  FileClose $1
  Rename "$0.part" "$0"
  done:
SectionEnd
