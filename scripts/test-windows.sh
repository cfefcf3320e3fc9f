#!/usr/bin/env bash
# Builds the Windows DLLs and their tests with MinGW-w64 in build-windows and
# runs the tests under Wine, in a Wine prefix inside the build folder (its
# C: drive is the tests' sandbox, its home folder is the build's too). Also
# exchanges registry files with the Linux build (build-windows-linux).
# Ends with one summary line; exits non-zero when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/bootstrap.sh

build="$root/build-windows"
linux_build="$root/build-windows-linux"
wine=/usr/lib/wine/wine64
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine links the profile's folders to the home folder: keep them in the build.
export HOME="$build/wine-home"
mkdir -p "$HOME"
limit=1500  # seconds for the whole Wine part

cmake --preset windows >/dev/null
cmake --build "$build" -j "${DECOY_JOBS:-$(nproc)}"

if [[ ! -d "$WINEPREFIX/drive_c" ]]; then
  timeout 300 "$wine" wineboot --init >/dev/null 2>&1 || true
  timeout 60 /usr/lib/wine/wineserver -w || true
fi
# Separate real folders, not links to the (one) home folder, so that
# Documents, Desktop, ..., Templates are distinct folders as on Windows (the
# module refuses to plant through a link). Also in a prefix made before.
for link in "$WINEPREFIX"/drive_c/users/*/{Desktop,Documents,Downloads,Music,Pictures,Videos} \
  "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/Microsoft/Windows/Templates; do
  if [[ -L "$link" ]]; then rm "$link" && mkdir "$link"; fi
done

# A folder whose "link" leads to its "target", for the tests of links on the
# way to a file (and at a file's place): Wine cannot make junctions, but shows a Unix symbolic link
# the way Windows shows one (the tests make a real junction on Windows).
link_fixture="$WINEPREFIX/drive_c/decoy-link-fixture"
rm -rf "$link_fixture" && mkdir -p "$link_fixture/target"
ln -s target "$link_fixture/link"
# And a file "link.docx" leading to "target.txt", for the document writer.
ln -s target.txt "$link_fixture/link.docx"
export DECOY_LINK_FIXTURE='C:\decoy-link-fixture'

# Wine's server and its services outlive the program that starts them and
# keep that program's output open, so that ctest would wait on the pipe
# until the test's timeout: they start here, with their output elsewhere,
# and stay until the end of the run.
/usr/lib/wine/wineserver -p >/dev/null 2>&1
timeout 120 "$wine" wineboot >/dev/null 2>&1 || true

status=0
ctest_log="$build/ctest-windows.log"
# Every test program writes its GoogleTest report here, for the count of
# the cases that ran.
reports="$build/gtest-reports"
rm -rf "$reports" && mkdir -p "$reports"
export GTEST_OUTPUT="xml:Z:${reports//\//\\}\\"
# In parallel: the programs sharing the system drive's rules file hold a
# resource lock (tests/CMakeLists.txt).
timeout "$limit" ctest --test-dir "$build" --output-on-failure -j "${DECOY_JOBS:-4}" |
  tee "$ctest_log" || status=1
unset GTEST_OUTPUT
# The programs and the cases they ran, from their reports.
cases_line=$(/usr/bin/python3 - "$reports" <<'PY'
import pathlib, sys, xml.etree.ElementTree as tree
reports = sorted(pathlib.Path(sys.argv[1]).glob("*.xml"))
cases = skipped = failed = 0
for report in reports:
    for case in tree.parse(report).getroot().iter("testcase"):
        if case.get("status") == "notrun":
            continue
        cases += 1
        skipped += case.find("skipped") is not None
        failed += case.find("failure") is not None
print(f"windows: {len(reports)} programs under Wine ran {cases} cases "
      f"({cases - skipped - failed} passed, {skipped} skipped, {failed} failed)")
PY
)
# ctest's summary: "N% tests passed, F tests failed out of T".
summary=$(grep -o '[0-9]* tests failed out of [0-9]*' "$ctest_log" | tail -1)
failed=$(awk '{print $1}' <<<"$summary")
total=$(awk '{print $6}' <<<"$summary")
failed=${failed:-1}
passed=$((${total:-0} - failed))

# Registry files across the builds: Linux writes, Windows writes and loads
# Linux's, Linux loads Windows's.
exchange="$build/registry-exchange"
rm -rf "$exchange" && mkdir -p "$exchange"
if [[ ! -x "$linux_build/tests/windows/registry_exchange_tests" ]]; then
  cmake --preset windows-linux >/dev/null
fi
cmake --build "$linux_build" -j "${DECOY_JOBS:-$(nproc)}" --target registry_exchange_tests
filter=--gtest_filter=RegistryExchange.LoadsTheRegistryTheOtherBuildWrote
windows_exchange="Z:${exchange//\//\\}"
run_exchange() {
  local output
  output=$("$@" "$filter" 2>&1) || { echo "$output"; return 1; }
  # A skipped exchange is a failed one here: the variables were set.
  if grep -q "SKIPPED" <<<"$output"; then echo "$output"; return 1; fi
}
# Each step of the exchange counts as one test in the summary.
count_step() {
  if (($1 == 0)); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    status=1
  fi
}
DECOY_REGISTRY_EXCHANGE="$exchange" run_exchange \
  "$linux_build/tests/windows/registry_exchange_tests" && step=0 || step=1
count_step "$step"
DECOY_REGISTRY_EXCHANGE="$windows_exchange" DECOY_REGISTRY_EXCHANGE_CHECK=1 run_exchange \
  timeout 120 "$wine" "$build/bin/registry_exchange_tests.exe" && step=0 || step=1
count_step "$step"
DECOY_REGISTRY_EXCHANGE="$exchange" DECOY_REGISTRY_EXCHANGE_CHECK=1 run_exchange \
  "$linux_build/tests/windows/registry_exchange_tests" && step=0 || step=1
count_step "$step"

# Documents made by the Windows build (its own zip writer on zlib), checked by
# the same readers as the Linux build's.
samples="$build/windows-samples"
rm -rf "$samples" && mkdir -p "$samples"
check() {
  local output
  if output=$("$@" 2>&1); then
    count_step 0
  else
    echo "$output"
    count_step 1
  fi
}
check timeout 120 "$wine" "$build/bin/sample_documents.exe" "Z:${samples//\//\\}"
docx="$samples/sample.docx"
check unzip -tq "$docx"
check /usr/bin/python3 -c \
  'import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' "$docx"
check /usr/bin/python3 -c 'import subprocess, sys, zipfile
archive = zipfile.ZipFile(sys.argv[1])
sys.exit(any(subprocess.run(["xmllint", "--noout", "-"], input=archive.read(name)).returncode
             for name in archive.namelist()))' "$docx"
check /usr/bin/python3 -c \
  'import sys, docx; sys.exit(len(docx.Document(sys.argv[1]).paragraphs[0].text) != 123)' "$docx"
check timeout 180 soffice --headless "-env:UserInstallation=file://$samples/office-profile" \
  --convert-to pdf --outdir "$samples/converted" "$docx"
check test -s "$samples/converted/sample.pdf"
check qpdf --check "$samples/sample.pdf"

timeout 60 /usr/lib/wine/wineserver -k 2>/dev/null || true
echo "$cases_line"
# The last line is the summary: the test programs under Wine plus the
# exchange steps.
echo "windows: $passed passed, $failed failed"
exit "$status"
