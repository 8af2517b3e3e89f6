' The MSI package's actions for a missing Microsoft Edge WebView2 Runtime (dovra.wxs finds its
' registration; make-release.sh stores this script in the package and sequences the actions).
' Both run only when the runtime is missing.

Const kMissing = "Dovra needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer; you can get it from https://developer.microsoft.com/microsoft-edge/webview2/."

' In a full interface installation: says so and asks whether to go on. "No" ends the
' installation as the user's choice (2); "Yes" goes on (1).
Function AskForRuntime()
  Dim record, answer
  Set record = Session.Installer.CreateRecord(0)
  record.StringData(0) = kMissing & vbCrLf & vbCrLf & "Install Dovra anyway?"
  ' A warning with Yes and No buttons: msiMessageTypeWarning + MB_YESNO + MB_ICONWARNING.
  answer = Session.Message(&H02000000 + 4 + &H30, record)
  If answer = 7 Then
    AskForRuntime = 2
  Else
    AskForRuntime = 1
  End If
End Function

' In every installation: the sentence in the log (msiMessageTypeInfo).
Function NoteMissingRuntime()
  Dim record
  Set record = Session.Installer.CreateRecord(0)
  record.StringData(0) = kMissing
  Session.Message &H04000000, record
  NoteMissingRuntime = 1
End Function
