#!/usr/bin/env bash
# Makes an MSI package that fails: a copy of PACKAGE with an error action (type 19) between
# InstallValidate and InstallInitialize, for the test of a failed update.
#   make_failing_update.sh PACKAGE OUT
set -euo pipefail
package=$1 out=$2
cp "$package" "$out.partial"
msibuild "$out.partial" -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('FailUpdate', 19, '', 'This update fails on purpose (test).')"
msibuild "$out.partial" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('FailUpdate', 'NOT REMOVE', 1450)"
msiinfo export "$out.partial" InstallExecuteSequence | grep -q $'^FailUpdate\tNOT REMOVE\t1450' || {
  echo "make_failing_update.sh: the error action is not in $out.partial" >&2
  exit 1
}
mv "$out.partial" "$out"
