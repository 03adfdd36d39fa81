#!/usr/bin/env bash
# Signs the engine of a demo lane with the demo certificate made at build time (target demo_pki) and
# names the demo root in the lumowin.conf beside the launcher, so that the demo starts without the
# signature warning.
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
cp "$pki/root.pem" "$launcher_dir/lumowin_trust.pem"
conf="$launcher_dir/lumowin.conf"
touch "$conf"
grep -v -e '^EngineTrustRoot=' -e '^EngineSignerName=' "$conf" > "$conf.tmp" || true
{ cat "$conf.tmp"; echo "EngineTrustRoot=lumowin_trust.pem"; echo "EngineSignerName=Tavelin Ltd"; } > "$conf"
rm -f "$conf.tmp"
"$sign" verify --root "$pki/root.pem" --signer "Tavelin Ltd" "$engine" >/dev/null
