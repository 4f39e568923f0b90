#!/usr/bin/env bash
# Checks that the PHP page (bench/php/quilmaro.php) under php-fpm, behind
# lighttpd, serves the same bytes as the program: the form and the report
# (or notice, or error page) of every student of the sample database,
# against direct runs of build/quilmaro.exe. Exits non-zero on a difference.
# QUILMARO_BUILD_DIR chooses another build folder than build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUILMARO_BUILD_DIR:-$root/build}
work=$build/bench/php-check
fastcgi_workers=2
source "$root/bench/fastcgi_site.sh"
start_fastcgi_site
pages=$(($(wc -l < "$expected/ids") + 1))
wrong=$(check_pages "$base/php/quilmaro.php")
echo "php: $pages pages (the form and each student ID) compared with the program's, $wrong differ"
((wrong == 0))
