#!/usr/bin/env bash
# Builds the endpoint and starts it from build/stage (Ctrl-C stops it). On a
# machine that lacks the build tools it installs them first when run as root,
# and otherwise says what to install.
set -euo pipefail
cd "$(dirname "$0")"
# The endpoint, its tools and its catalog; the tests are built by ./test.sh.
.ci/build normal stage
stage="${BUILD:-build}/stage"
echo "Starting the endpoint from $stage (Ctrl-C stops it)"
exec "./$stage/endpoint"
