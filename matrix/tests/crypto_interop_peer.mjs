// A matrix-js-sdk peer (Rust crypto) driven by the interoperability test over
// JSON lines: one command per input line, one answer line per command,
// prefixed with "@@" so stray library output cannot be mistaken for it.
import { createInterface } from "node:readline";
import { webcrypto as wc } from "node:crypto";
import { startPeer, serverInfo, waitFor, sdk } from "../../testing/peer/peer.mjs";

const peers = new Map(); // user name (or another name for a second device) -> client
const { decodeRecoveryKey } = await import(
  new URL("../../testing/peer/node_modules/matrix-js-sdk/lib/crypto-api/recovery-key.js", import.meta.url)
);

const b64 = (buf) => Buffer.from(buf).toString("base64");
const unb64 = (text) => Buffer.from(text, "base64");
const urlb64 = (buf) => Buffer.from(buf).toString("base64url");

// --- Matrix room-key export file (PBKDF2-SHA-512, AES-256-CTR, HMAC-SHA-256)
async function exportKeys(pass, salt, rounds) {
  const base = await wc.subtle.importKey("raw", new TextEncoder().encode(pass), "PBKDF2", false, ["deriveBits"]);
  const bits = new Uint8Array(await wc.subtle.deriveBits({ name: "PBKDF2", salt, iterations: rounds, hash: "SHA-512" }, base, 512));
  const aes = await wc.subtle.importKey("raw", bits.slice(0, 32), "AES-CTR", false, ["encrypt", "decrypt"]);
  const mac = await wc.subtle.importKey("raw", bits.slice(32), { name: "HMAC", hash: "SHA-256" }, false, ["sign", "verify"]);
  return { aes, mac };
}
async function sealExport(json, pass, rounds = 1000) {
  const salt = wc.getRandomValues(new Uint8Array(16));
  const iv = wc.getRandomValues(new Uint8Array(16));
  iv[8] &= 0x7f;
  const { aes, mac } = await exportKeys(pass, salt, rounds);
  const ct = new Uint8Array(await wc.subtle.encrypt({ name: "AES-CTR", counter: iv, length: 64 }, aes, new TextEncoder().encode(json)));
  const head = new Uint8Array(37);
  head[0] = 1;
  head.set(salt, 1);
  head.set(iv, 17);
  new DataView(head.buffer).setUint32(33, rounds);
  const body = Buffer.concat([head, ct]);
  const tag = new Uint8Array(await wc.subtle.sign("HMAC", mac, body));
  const text = b64(Buffer.concat([body, tag])).replace(/(.{96})/g, "$1\n");
  return `-----BEGIN MEGOLM SESSION DATA-----\n${text}\n-----END MEGOLM SESSION DATA-----\n`;
}
async function openExport(armoured, pass) {
  const inner = armoured.split("-----BEGIN MEGOLM SESSION DATA-----")[1].split("-----END MEGOLM SESSION DATA-----")[0];
  const data = unb64(inner.replace(/\s+/g, ""));
  if (data[0] !== 1) throw new Error("bad export version");
  const salt = data.subarray(1, 17), iv = data.subarray(17, 33);
  const rounds = data.readUInt32BE(33);
  const { aes, mac } = await exportKeys(pass, salt, rounds);
  const body = data.subarray(0, data.length - 32);
  if (!(await wc.subtle.verify("HMAC", mac, data.subarray(data.length - 32), body))) throw new Error("bad export mac");
  const plain = await wc.subtle.decrypt({ name: "AES-CTR", counter: iv, length: 64 }, aes, body.subarray(37));
  return new TextDecoder().decode(plain);
}

// --- encrypted attachments
async function encryptFile(bytes) {
  const key = await wc.subtle.generateKey({ name: "AES-CTR", length: 256 }, true, ["encrypt", "decrypt"]);
  const iv = new Uint8Array(16);
  wc.getRandomValues(iv.subarray(0, 8));
  const ct = new Uint8Array(await wc.subtle.encrypt({ name: "AES-CTR", counter: iv, length: 64 }, key, bytes));
  const jwk = await wc.subtle.exportKey("jwk", key);
  const hash = await wc.subtle.digest("SHA-256", ct);
  return {
    ct,
    file: { v: "v2", key: { kty: "oct", key_ops: ["encrypt", "decrypt"], alg: "A256CTR", k: jwk.k, ext: true },
            iv: b64(iv).replace(/=+$/, ""), hashes: { sha256: b64(hash).replace(/=+$/, "") } },
  };
}
async function decryptFile(ct, file) {
  const hash = b64(await wc.subtle.digest("SHA-256", ct)).replace(/=+$/, "");
  if (hash !== file.hashes.sha256.replace(/=+$/, "")) throw new Error("attachment hash mismatch");
  const key = await wc.subtle.importKey("jwk", file.key, { name: "AES-CTR" }, false, ["decrypt"]);
  return new Uint8Array(await wc.subtle.decrypt({ name: "AES-CTR", counter: unb64(file.iv), length: 64 }, key, ct));
}
async function download(client, mxc) {
  const info = serverInfo();
  const [server, id] = mxc.slice("mxc://".length).split("/");
  for (const path of [`/_matrix/client/v1/media/download/${server}/${id}`, `/_matrix/media/v3/download/${server}/${id}`]) {
    const res = await fetch(info.base_url + path, { headers: { Authorization: `Bearer ${client.getAccessToken()}` } });
    if (res.ok) return new Uint8Array(await res.arrayBuffer());
  }
  throw new Error("download failed");
}

async function decrypted(client, roomId, eventId, ms = 20000) {
  return waitFor(`event ${eventId}`, ms, async () => {
    const event = client.getRoom(roomId)?.findEventById(eventId);
    if (!event) return null;
    await client.decryptEventIfNeeded(event);
    return event.isDecryptionFailure() || event.getType() === "m.room.encrypted" ? null : event;
  });
}

const commands = {
  async start({ user, password }) {
    const client = await startPeer(user, password);
    client.on(sdk.RoomMemberEvent.Membership, (_e, member) => {
      if (member.userId === client.getUserId() && member.membership === "invite") client.joinRoom(member.roomId).catch(() => {});
    });
    peers.set(user, client);
    return { user_id: client.getUserId(), device_id: client.getDeviceId() };
  },
  async joined({ user, room }) {
    const client = peers.get(user);
    await waitFor("join", 20000, () => client.getRoom(room)?.getMyMembership() === "join" && client.getRoom(room).hasEncryptionStateEvent());
    return {};
  },
  async member({ user, room, member, membership }) {
    const client = peers.get(user);
    await waitFor(`${member} ${membership}`, 20000, () => client.getRoom(room)?.getMember(member)?.membership === membership);
    return {};
  },
  async send({ user, room, body }) {
    const { event_id } = await peers.get(user).sendMessage(room, { msgtype: "m.text", body });
    const event = peers.get(user).getRoom(room).findEventById(event_id);
    return { event_id, session_id: event?.getWireContent()?.session_id ?? null };
  },
  async read({ user, room, event_id }) {
    const event = await decrypted(peers.get(user), room, event_id);
    return { type: event.getType(), body: event.getContent().body ?? null, sender: event.getSender(),
             content: event.getContent(), session_id: event.getWireContent().session_id };
  },
  async cannot_read({ user, room, event_id }) {
    try {
      await decrypted(peers.get(user), room, event_id, 3000);
      return { readable: true };
    } catch {
      return { readable: false };
    }
  },
  async leave({ user, room }) {
    await peers.get(user).leave(room);
    return {};
  },
  async create_room({ user, invite, history }) {
    const initial_state = [{ type: "m.room.encryption", state_key: "", content: { algorithm: "m.megolm.v1.aes-sha2" } }];
    if (history) initial_state.push({ type: "m.room.history_visibility", state_key: "", content: { history_visibility: history } });
    const { room_id } = await peers.get(user).createRoom({ preset: "private_chat", invite: invite ?? [], initial_state });
    await waitFor("own room", 20000, () => peers.get(user).getRoom(room_id)?.hasEncryptionStateEvent());
    return { room_id };
  },
  async invite({ user, room, member }) {
    await peers.get(user).invite(room, member);
    return {};
  },
  async open_attachment({ user, room, event_id }) {
    const client = peers.get(user);
    const event = await decrypted(client, room, event_id);
    const file = event.getContent().file;
    const bytes = await decryptFile(await download(client, file.url), file);
    return { bytes: b64(bytes) };
  },
  async send_attachment({ user, room, bytes }) {
    const client = peers.get(user);
    const { ct, file } = await encryptFile(unb64(bytes));
    const { content_uri } = await client.uploadContent(new Blob([ct]), { type: "application/octet-stream", name: "blob" });
    file.url = content_uri;
    const { event_id } = await client.sendMessage(room, { msgtype: "m.file", body: "file.bin", file });
    return { event_id };
  },
  // A new device of `user` takes the backup key from secret storage with the
  // recovery key and restores the server-side backup; it is kept as `name`.
  async restore_backup({ user, password, name, recovery_key }) {
    const key = decodeRecoveryKey(recovery_key);
    const client = await startPeer(user, password, undefined, {
      cryptoCallbacks: { getSecretStorageKey: async ({ keys }) => [Object.keys(keys)[0], key] },
    });
    peers.set(name, client);
    const crypto = client.getCrypto();
    // Our cross-signing keys from secret storage first, so the backup's
    // master-key signature can count.
    await crypto.bootstrapCrossSigning({});
    await crypto.loadSessionBackupPrivateKeyFromSecretStorage();
    const check = await crypto.checkKeyBackupAndEnable();
    const result = await crypto.restoreKeyBackup();
    return { trusted: Boolean(check?.trustInfo?.trusted), matches: Boolean(check?.trustInfo?.matchesDecryptionKey),
             imported: result.imported, total: result.total };
  },
  async export_keys({ user, passphrase }) {
    const json = await peers.get(user).getCrypto().exportRoomKeysAsJson();
    return { file: await sealExport(json, passphrase) };
  },
  async import_keys({ user, passphrase, file }) {
    const json = await openExport(file, passphrase);
    let total = 0, imported = 0;
    await peers.get(user).getCrypto().importRoomKeysAsJson(json, {
      progressCallback: (p) => { if (p.stage === "load_keys") { total = p.total; imported = p.successes ?? imported; } },
    });
    return { total: JSON.parse(json).length };
  },
  async stop() {
    for (const c of peers.values()) c.stopClient();
    setTimeout(() => process.exit(0), 100);
    return {};
  },
};

const rl = createInterface({ input: process.stdin });
let queue = Promise.resolve();
rl.on("line", (line) => {
  queue = queue.then(async () => {
    let answer;
    try {
      const msg = JSON.parse(line);
      answer = { ok: true, ...(await commands[msg.cmd](msg)) };
    } catch (err) {
      answer = { ok: false, error: String(err?.stack ?? err) + (err?.cause ? " cause: " + String(err.cause?.stack ?? err.cause) + String(err.cause?.cause ?? "") : "") };
    }
    process.stdout.write("@@" + JSON.stringify(answer) + "\n");
  });
});
rl.on("close", () => process.exit(0));
