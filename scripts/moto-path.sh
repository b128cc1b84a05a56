# Sourced by the scripts that run the S3 server: moto_server comes with the machine image's
# Python, whose shims directory is not always on PATH.
if ! command -v moto_server >/dev/null 2>&1; then
  for dir in "${PYENV_ROOT:-$HOME/.pyenv}/shims" /root/.pyenv/shims; do
    if [ -x "$dir/moto_server" ]; then
      export PATH="$dir:$PATH"
      break
    fi
  done
fi
