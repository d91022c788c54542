#!/usr/bin/env bash
# Only platform/ talks to the operating system: no file of the driver's other
# folders includes a system header (POSIX, pthread, Linux, Windows). The
# platform's own records reach them through the service headers in platform/.
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"
pattern='#[[:space:]]*include[[:space:]]*<(pthread|unistd|fcntl|poll|dlfcn|signal|semaphore|sched|termios|errno|windows|winsock2|ws2tcpip|winbase|winnt|process|io|direct|sys/[^>]*|netinet/[^>]*|arpa/[^>]*|linux/[^>]*)\.h>'
found=$(grep -rnE "$pattern" include link api bringup setup datapath calibration || true)
if [ -n "$found" ]; then
  echo "system headers outside platform/:" >&2
  echo "$found" >&2
  exit 1
fi
# Each service header in platform/ is free of them too: the records of the
# system being built come from platform/<system>/platform_records.h.
found=$(grep -nE "$pattern" platform/*.h || true)
if [ -n "$found" ]; then
  echo "system headers in platform/'s service headers:" >&2
  echo "$found" >&2
  exit 1
fi
echo "no system header outside platform/<system>/"
