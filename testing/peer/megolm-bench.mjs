// The js-sdk side of bench_matrix_megolm: the Rust crypto matrix-js-sdk runs
// (matrix-sdk-crypto-wasm's OlmMachine, with the in-memory store the js-sdk
// uses in Node) on the same work, wired by hand with no network. Prints one
// JSON line of figures.
//   node megolm-bench.mjs --decrypt FILE
//     FILE: {"room_id", "keys": [exported room keys], "events": [m.room.encrypted]}
//   node megolm-bench.mjs --encrypt --devices N --messages M --rotation R
//     M messages to a room of N other devices, the key shared before each
//     message and a new session every R messages.
import { readFileSync } from "node:fs";

import * as wasm from "@matrix-org/matrix-sdk-crypto-wasm";

const arg = (name) => {
  const i = process.argv.indexOf(name);
  return i < 0 ? undefined : process.argv[i + 1];
};
await wasm.initAsync();

const machine = (user, device) =>
  wasm.OlmMachine.initialize(new wasm.UserId(user), new wasm.DeviceId(device));

// Sends the machine's keys upload and answers its body.
async function upload(m) {
  for (const r of await m.outgoingRequests()) {
    if (r.type !== wasm.RequestType.KeysUpload) continue;
    const body = JSON.parse(r.body);
    const count = Object.keys(body.one_time_keys ?? {}).length;
    await m.markRequestAsSent(
      r.id,
      r.type,
      JSON.stringify({ one_time_key_counts: { signed_curve25519: count } }),
    );
    return body;
  }
  throw new Error("no keys upload");
}

async function decrypt(file) {
  const data = JSON.parse(readFileSync(file, "utf8"));
  const m = await machine("@reader:localhost", "READERDEV");
  await m.importExportedRoomKeys(JSON.stringify(data.keys), () => {});
  const settings = new wasm.DecryptionSettings(wasm.TrustRequirement.Untrusted);
  const texts = data.events.map((e) => JSON.stringify(e));
  const start = performance.now();
  let ok = 0;
  for (const t of texts) {
    const d = await m.decryptRoomEvent(t, new wasm.RoomId(data.room_id), settings);
    if (JSON.parse(d.event).content) ++ok;
  }
  return { decrypt_ms: performance.now() - start, events: texts.length, decrypted: ok };
}

async function encrypt(devices, messages, rotation) {
  const room = "!r:localhost";
  const alice = await machine("@alice:localhost", "ALICEDEV");
  const own = await upload(alice);
  const users = ["@alice:localhost"];
  const deviceKeys = { "@alice:localhost": { ALICEDEV: own.device_keys } };
  const oneTimeKeys = {};
  for (let i = 0; i < devices; ++i) {
    const user = `@u${i}:localhost`;
    const body = await upload(await machine(user, `DEV${i}`));
    users.push(user);
    deviceKeys[user] = { [`DEV${i}`]: body.device_keys };
    const [id, key] = Object.entries(body.one_time_keys)[0];
    oneTimeKeys[user] = { [`DEV${i}`]: { [id]: key } };
  }
  await alice.updateTrackedUsers(users.map((u) => new wasm.UserId(u)));
  for (const r of await alice.outgoingRequests())
    if (r.type === wasm.RequestType.KeysQuery)
      await alice.markRequestAsSent(r.id, r.type, JSON.stringify({ device_keys: deviceKeys }));
  const claim = await alice.getMissingSessions(users.map((u) => new wasm.UserId(u)));
  if (!claim) throw new Error("no key claim");
  await alice.markRequestAsSent(
    claim.id,
    claim.type,
    JSON.stringify({ one_time_keys: oneTimeKeys, failures: {} }),
  );

  const start = performance.now();
  let shares = 0;
  for (let i = 0; i < messages; ++i) {
    // As the js-sdk does before each message: the key check and its shares.
    const settings = new wasm.EncryptionSettings();
    settings.rotationPeriodMessages = BigInt(rotation);
    const requests = await alice.shareRoomKey(
      new wasm.RoomId(room),
      users.map((u) => new wasm.UserId(u)),
      settings,
    );
    for (const r of requests) {
      ++shares;
      await alice.markRequestAsSent(r.id, r.type, "{}");
    }
    await alice.encryptRoomEvent(
      new wasm.RoomId(room),
      "m.room.message",
      JSON.stringify({ msgtype: "m.text", body: "сообщение" }),
    );
  }
  return { encrypt_ms: performance.now() - start, messages, shares };
}

const figures =
  arg("--decrypt") !== undefined
    ? await decrypt(arg("--decrypt"))
    : await encrypt(Number(arg("--devices")), Number(arg("--messages")), Number(arg("--rotation")));
console.log(JSON.stringify(figures));
process.exit(0);
