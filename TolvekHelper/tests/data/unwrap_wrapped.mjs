// Opens a wrapped secret of the secure store's software path with node:crypto
// alone: the machine key opens the P-256 scalar of the key blob, then ECDH
// with the file's ephemeral key, HKDF-SHA-256 (empty salt) and AES-256-GCM.
// Usage: node unwrap_wrapped.mjs <machine.key> <key blob> <wrapped file> <kind> <account>
// Prints the secret in hex.
import { readFileSync } from 'node:fs';
import { createECDH, createDecipheriv, hkdfSync } from 'node:crypto';

const [machinePath, blobPath, wrappedPath, kind, account] = process.argv.slice(2);
const machineKey = readFileSync(machinePath);
const blob = readFileSync(blobPath);
const wrapped = readFileSync(wrappedPath);

function gcmOpen(key, nonce, sealed, aad) {
  const d = createDecipheriv('aes-256-gcm', key, nonce);
  d.setAAD(aad);
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
}

// Key blob: 0x01, public key (65), nonce (12), sealed scalar (48).
if (blob[0] !== 1 || blob.length !== 126) throw new Error('not a software key blob');
const publicKey = blob.subarray(1, 66);
const scalar = gcmOpen(machineKey, blob.subarray(66, 78), blob.subarray(78),
  Buffer.concat([Buffer.from('tk.desktop.swkey.v1|'), publicKey]));

const ecdh = createECDH('prime256v1');
ecdh.setPrivateKey(scalar);
if (!ecdh.getPublicKey().equals(publicKey)) throw new Error('scalar does not match the public key');
const shared = ecdh.computeSecret(wrapped.subarray(0, 65));
const info = Buffer.from(`tk.desktop.cd.v1|${kind}|${account}`, 'utf8');
const key = Buffer.from(hkdfSync('sha256', shared, Buffer.alloc(0), info, 32));
const secret = gcmOpen(key, wrapped.subarray(65, 77), wrapped.subarray(77), info);
process.stdout.write(secret.toString('hex'));
