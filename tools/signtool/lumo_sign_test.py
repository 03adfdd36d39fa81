#!/usr/bin/python3
# lumo-sign as a user meets it: every refusal names the file, OpenSSL's or the system's reason and what
# to do; verify says in words what a result means. Keys and certificates are minted for the run.
#
#   lumo_sign_test.py LUMO_SIGN FILE_TO_SIGN
import os
import shutil
import subprocess
import sys
import tempfile


def run(args):
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                       text=True, errors="replace", timeout=120)
    return r.returncode, r.stdout


def main():
    tool, sample = sys.argv[1:3]
    work = tempfile.mkdtemp(prefix="lw_lumo_sign_")
    failures = []
    try:
        pki, other = os.path.join(work, "pki"), os.path.join(work, "other")
        for d in (pki, other):
            rc, out = run([tool, "mint-demo", d])
            assert rc == 0, out
        cert, key, root = (os.path.join(pki, n) for n in ("signer.pem", "signer.key", "root.pem"))
        encrypted = os.path.join(work, "encrypted.key")
        rc, out = run(["openssl", "pkey", "-in", key, "-aes256", "-passout", "pass:secret", "-out", encrypted])
        assert rc == 0, out
        engine = os.path.join(work, "engine.so")
        shutil.copyfile(sample, engine)
        missing = os.path.join(work, "missing.pem")
        signed = os.path.join(work, "signed.so")
        sign = [tool, "sign", "--out", signed]

        # (what, arguments, exit status, texts the output must hold)
        cases = [
            ("missing certificate", sign + ["--cert", missing, "--key", key, engine], 1,
             [missing, "No such file or directory", "give --cert"]),
            ("a key as the certificate", sign + ["--cert", key, "--key", key, engine], 1,
             [key + ": not a signing certificate", "no PEM certificate", "give --cert"]),
            ("a certificate as the key", sign + ["--cert", cert, "--key", cert, engine], 1,
             [cert + ": no private key can be read: error:", "give --key"]),
            ("another certificate's key", sign + ["--cert", os.path.join(other, "signer.pem"), "--key", key, engine], 1,
             [key + ": the private key does not belong to the certificate", "key values mismatch",
              "made with the certificate in " + os.path.join(other, "signer.pem")]),
            ("a key with a pass phrase (never asked for)", sign + ["--cert", cert, "--key", encrypted, engine], 1,
             [encrypted + ": the private key is protected by a pass phrase", "openssl pkey"]),
            ("a chain that is no certificate", sign + ["--cert", cert, "--key", key, "--chain", engine, engine], 1,
             [engine + ": not a chain of certificates", "give --chain"]),
            ("unwritable output", [tool, "sign", "--cert", cert, "--key", key, "--out",
                                   os.path.join(work, "no-folder", "out.so"), engine], 1,
             [engine + ": cannot be signed into", "can be written"]),
            ("unsigned file", [tool, "verify", "--root", root, engine], 1,
             [engine + ": the file carries no signature", "result 0x800b0100", "what to do: sign it"]),
            ("missing roots", [tool, "verify", "--root", missing, engine], 1,
             [missing + ": cannot read the root file: No such file or directory"]),
            ("roots that are no certificates", [tool, "verify", "--root", key, engine], 1,
             [key + ": not a file of root certificates", "give --root"]),
            ("missing file", [tool, "verify", "--root", root, missing], 1,
             [missing + ": cannot open the file to check: No such file or directory"]),
        ]
        for what, args, status, texts in cases:
            rc, out = run(args)
            if rc != status or any(t not in out for t in texts):
                failures.append("%s: exit %d (want %d), output:\n%s" % (what, rc, status, out))
        if os.path.exists(signed):
            failures.append("a refused signing left " + signed)

        rc, out = run(sign + ["--cert", cert, "--key", key, engine])
        assert rc == 0, out
        verified = [
            ("signed file", root, 0, [signed + ": the signature verifies", 'signer "Tavelin Ltd"', "result 0x00000000"]),
            ("another maker's roots", os.path.join(other, "root.pem"), 1,
             ["does not chain to a trusted root", "result 0x800b0109", "what to do: sign with a certificate issued"]),
        ]
        with open(signed, "rb") as f:
            content = bytearray(f.read())
        content[100] ^= 0xFF
        changed = os.path.join(work, "changed.so")
        with open(changed, "wb") as f:
            f.write(content)
        for what, roots, status, texts in verified:
            rc, out = run([tool, "verify", "--root", roots, signed])
            if rc != status or any(t not in out for t in texts):
                failures.append("%s: exit %d (want %d), output:\n%s" % (what, rc, status, out))
        rc, out = run([tool, "verify", "--root", root, changed])
        if rc != 1 or "the file was changed after it was signed" not in out or "result 0x80096010" not in out:
            failures.append("changed file: exit %d, output:\n%s" % (rc, out))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        sys.exit("failed:\n" + "\n".join(failures))
    print("ok")


if __name__ == "__main__":
    main()
