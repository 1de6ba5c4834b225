#!/usr/bin/env bash
# Runs fuzz targets in the background, one libFuzzer process each.
#   fuzz/run.sh [-t SECONDS] [-b BUILD_DIR] TARGET...
# New inputs go to BUILD_DIR/corpus/TARGET (the committed seeds in
# fuzz/corpus/TARGET are read, never written); crashes land in
# BUILD_DIR/artifacts/. With -jobs the fuzzing runs in a child process that
# logs to fuzz-0.log in its working folder, so each target runs in
# BUILD_DIR/logs/TARGET/: the fuzzing log is BUILD_DIR/logs/TARGET/fuzz-0.log
# and the supervisor's BUILD_DIR/logs/TARGET.log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
secs=3600
build="$here/../build/fuzz"
while getopts t:b: o; do
  case $o in
    t) secs=$OPTARG ;;
    b) build=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build=$(cd "$build" && pwd)
mkdir -p "$build/logs" "$build/artifacts"
cat "$here/dict/http.dict" "$here/dict/dav.dict" > "$build/http_dav.dict"

dict_for() {
  case $1 in
    fuzz_xml_reader | fuzz_propfind_body) echo "$here/dict/dav.dict" ;;
    fuzz_webdav_handler | fuzz_http_conn) echo "$build/http_dav.dict" ;;
    *) echo "$here/dict/http.dict" ;;
  esac
}

for t in "$@"; do
  mkdir -p "$build/corpus/$t" "$build/logs/$t"
  (cd "$build/logs/$t" && exec nohup "$build/fuzz/$t" "$build/corpus/$t" "$here/corpus/$t" \
    -dict="$(dict_for "$t")" -max_total_time="$secs" -timeout=25 -rss_limit_mb=2048 \
    -jobs=1 -workers=1 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    >"$build/logs/$t.log" 2>&1) &
  echo "$t: pid $!"
done
