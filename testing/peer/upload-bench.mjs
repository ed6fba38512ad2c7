// Encrypted attachments sent with matrix-js-sdk and its Rust crypto, for the
// side-by-side upload benchmark: signs in, starts the client, then for each
// round reads the file, encrypts it as the Matrix specification describes
// (AES-256-CTR, SHA-256 of the ciphertext), uploads it with the SDK and sends
// the m.file event into the (encrypted) room. Prints one JSON line with the
// time of each round in milliseconds.
//   NODE_EXTRA_CA_CERTS=<test CA> node upload-bench.mjs --base-url URL --user NAME
//     --password PW --room ROOM --file PATH [--rounds N]
import { createCipheriv, createHash, randomBytes } from "node:crypto";
import { readFile } from "node:fs/promises";
import { startPeer } from "./peer.mjs";

const arg = (name) => {
  const i = process.argv.indexOf(name);
  return i < 0 ? undefined : process.argv[i + 1];
};
const baseUrl = arg("--base-url");
const room = arg("--room");
const file = arg("--file");
const rounds = Number(arg("--rounds") ?? 5);

const unpadded = (buffer) => buffer.toString("base64").replace(/=+$/, "");

const client = await startPeer(arg("--user"), arg("--password"), baseUrl);
await client.joinRoom(room);

async function sendOnce(round) {
  const start = performance.now();
  const plain = await readFile(file);
  const key = randomBytes(32);
  const iv = Buffer.concat([randomBytes(8), Buffer.alloc(8)]);
  const cipher = createCipheriv("aes-256-ctr", key, iv);
  const ciphertext = Buffer.concat([cipher.update(plain), cipher.final()]);
  const sha256 = unpadded(createHash("sha256").update(ciphertext).digest());
  const { content_uri: url } = await client.uploadContent(ciphertext, {
    type: "application/octet-stream",
    includeFilename: false,
  });
  await client.sendEvent(room, "m.room.message", {
    msgtype: "m.file",
    body: `bench-${round}.bin`,
    info: { size: plain.length, mimetype: "application/octet-stream" },
    file: {
      url,
      key: { kty: "oct", key_ops: ["encrypt", "decrypt"], alg: "A256CTR", k: key.toString("base64url"), ext: true },
      iv: unpadded(iv),
      hashes: { sha256 },
      v: "v2",
    },
  });
  return performance.now() - start;
}

await sendOnce(0); // the room's session and the connections exist from here on
const ms = [];
for (let i = 1; i <= rounds; i++) ms.push(await sendOnce(i));
console.log(JSON.stringify({ ms }));
client.stopClient();
process.exit(0);
