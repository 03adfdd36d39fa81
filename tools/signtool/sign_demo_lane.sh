#!/usr/bin/env bash
# Signs the code of a demo lane with the demo certificate made at build time (target demo_pki): the
# engine, and the launcher's modules beside the launcher, so that the demo launcher (whose machine
# roots are the demo root) starts without the signature warning and loads its modules. Nothing is
# written into lumowin.conf: what decides trust is the machine's, never a lane's.
#   sign_demo_lane.sh BUILD_DIR ENGINE_FILE LAUNCHER_DIR
set -euo pipefail
build=$1
engine=$2
launcher_dir=$3
pki="$build/demo_pki"
sign="$build/tools/signtool/lumo-sign"
[ -f "$pki/root.pem" ] || cmake --build "$build" --target demo_pki >/dev/null
"$sign" sign --cert "$pki/signer.pem" --key "$pki/signer.key" \
  --program "Lumo POS engine (demo)" --link "https://www.tavelin.com/" "$engine"
"$sign" verify --root "$pki/root.pem" --signer "Tavelin Ltd" "$engine" >/dev/null
for module in lumowin_gui.so lumowin_http.so; do
  [ -f "$launcher_dir/$module" ] || continue
  "$sign" sign --cert "$pki/signer.pem" --key "$pki/signer.key" --program "$module" "$launcher_dir/$module"
  "$sign" verify --root "$pki/root.pem" --signer "Tavelin Ltd" "$launcher_dir/$module" >/dev/null
done
