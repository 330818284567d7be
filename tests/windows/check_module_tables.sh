#!/bin/sh
# Checks a Windows module's export and import tables with objdump:
#   check_module_tables.sh OBJDUMP MODULE.dll "EXPORT..." 
# The module must export exactly the named symbols and import only from the system's own
# libraries (no C++ or GCC runtime, no threads library beside it).
objdump=$1 module=$2 expected=$3
passed=0 failed=0
check() {
  if [ "$1" = ok ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $2"; fi
}
table=$("$objdump" -p "$module") || { echo "cannot read $module"; echo "0 passed, 1 failed"; exit 1; }
exports=$(printf '%s\n' "$table" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\)$/\1/p' | sort | tr '\n' ' ')
want=$(printf '%s\n' $expected | sort | tr '\n' ' ')
[ "$exports" = "$want" ] && check ok || check no "$module exports [$exports], expected [$want]"
imports=$(printf '%s\n' "$table" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
[ -n "$imports" ] && check ok || check no "$module imports nothing?"
for dll in $imports; do
  case $dll in
    kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll | advapi32.dll | bcrypt.dll | ntdll.dll) check ok ;;
    *) check no "$module imports $dll, which is not a system library" ;;
  esac
done
echo "$(basename "$module"): exports $exports; imports $(echo $imports)"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
