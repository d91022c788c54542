#!/usr/bin/env bash
# The shared library's dynamic symbol table holds exactly the entry points:
# the 76 names of the export table below, which are the names in the export
# map and the functions the public header declares for export. Nothing
# missing, nothing else, and each is a function.
set -euo pipefail
lib=$1 map=$2 header=${3:-$(dirname "$0")/../include/do418z.h}
# Ordinals 2 to 79 in order (62 and 63 are empty slots).
table="InitializeScanner ResetScanner GetScannerAbility SetScanParameter GetADFStatus StartScan ReadScan
StopScan DoCalibration DoPaperFeed SetGammaTable ChooseScanner InitializeDriver TerminateDriver
_InitializeScanner _ResetScanner _GetScannerAbility _SetScanParameter _GetADFStatus _StartScan _ReadScan
_StopScan _DoCalibration _DoPaperFeed _SetGammaTable _ChooseScanner _InitializeDriver _TerminateDriver
GetEOPStatus SlowDownScanSpeed SpeedUpScanSpeed SetSpeedMode GetScannerStatus _GetEOPStatus
_SlowDownScanSpeed _SpeedUpScanSpeed _SetSpeedMode _GetScannerStatus SetPrintPortMode LampOn LampOff
_SetPrintPortMode _LampOn _LampOff GetScannerAbilityEx GetEOPStatusEx FlatbedTransLightSwitch
_GetScannerAbilityEx _GetEOPStatusEx _FlatbedTransLightSwitch GetScannerStatusEx _GetScannerStatusEx
ResetPushButton CheckPushButton InitialButton ReadPushButton _ResetPushButton _CheckPushButton
_InitialButton _ReadPushButton SetScanBlockSizes _SetScanBlockSizes GetCalibrationStatus
_GetCalibrationStatus WriteGammaShadingTable _WriteGammaShadingTable ReadGammaShadingTable
_ReadGammaShadingTable ReadLampOnOffData _ReadLampOnOffData WriteLampOnOffData _WriteLampOnOffData
LampOnEx _LampOnEx LampOffEx _LampOffEx"
entryPoints=$(echo $table | tr ' ' '\n' | sort)
count=$(echo "$entryPoints" | wc -l)
if [ "$count" -ne 76 ] || [ -n "$(echo "$entryPoints" | uniq -d)" ]; then
  echo "the export table here lists $count names (with duplicates?), not 76 different ones"
  exit 1
fi
expected=$(sed -n '/global:/,/local:/p' "$map" | grep -o '[A-Za-z_][A-Za-z_0-9]*;' | tr -d ';' | sort)
if [ "$expected" != "$entryPoints" ]; then
  echo "$map differs from the export table (< table, > map):"
  diff <(echo "$entryPoints") <(echo "$expected") || true
  exit 1
fi
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
if [ "$expected" != "$actual" ]; then
  echo "exported symbols differ from $map:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
notFunctions=$(nm -D --defined-only "$lib" | awk '$2 != "T" {print $NF}')
if [ -n "$notFunctions" ]; then
  echo "exported symbols that are not functions: $notFunctions"
  exit 1
fi
declared=$(grep -o '^DO418Z_EXPORT [^(]*(' "$header" | sed 's/($//' | awk '{print $NF}' | sort)
if [ "$declared" != "$expected" ]; then
  echo "the export map differs from the entry points declared in $header:"
  diff <(echo "$declared") <(echo "$expected") || true
  exit 1
fi
echo "exported symbols: $(echo "$actual" | wc -l) entry points, the whole export table, nothing else"
