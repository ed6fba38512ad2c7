// A peer user driven over JSON lines, for tests written in other languages.
//   NODE_EXTRA_CA_CERTS=<test CA> node peer-cli.mjs --base-url https://127.0.0.1:<port>
// Each input line {"id", "op", ...} gets one output line {"id", "value"} or
// {"id", "error"}. Ops: register {username, password, token}; login
// {username, password, autoJoin?}; createRoom {options}; join {room};
// invite {room, user}; membership {room, timeoutMs?}; send {room, content, type?}; waitEvent {room, type?,
// sender?, body?, timeoutMs?}; waitEncrypted {room, timeoutMs?}; events {room}
// (every event of the live timeline as sent, decrypted where it can be);
// device; bootstrapCrossSigning {password}; uploadFile {base64} (encrypts and
// uploads, answers {file}: the encrypted-file object); downloadFile {file}
// (fetches, checks the hash and decrypts, answers {base64}); exportKeys
// {passphrase, rounds?} (the room keys as a Matrix key export file, answers
// {file}: its armoured text); toDevice {type} (the to-device events of that
// type, or of every type, received since login, decrypted: sender, type,
// content); blacklistUnverified {value} (from now on room keys go only to
// verified devices; the others get m.room_key.withheld); sendToDevice {type,
// messages} (sent as given, unencrypted); setUpRecovery {password}
// (cross-signing, secret storage under a new recovery key and a new key
// backup, answers {recoveryKey, version}); backedUpSessions (how many room
// keys the server's current backup holds); logout (ends the device's
// session: the device and its keys go); stop. The process
// ends after "stop" or when its input closes.
import { createCipheriv, createDecipheriv, createHash, createHmac, pbkdf2Sync, randomBytes } from "node:crypto";
import { createInterface } from "node:readline";
import { register, startPeer, waitFor, sdk } from "./peer.mjs";

const args = process.argv.slice(2);
const baseUrl = args[args.indexOf("--base-url") + 1];
if (args.indexOf("--base-url") < 0 || !baseUrl) {
  console.error("usage: node peer-cli.mjs --base-url <homeserver URL>");
  process.exit(2);
}

let client = null;
const toDevice = [];
// Secret-storage keys this peer made or was given, by key id.
const secretKeys = new Map();
const cryptoCallbacks = {
  getSecretStorageKey: async ({ keys }) => {
    const id = Object.keys(keys).find((k) => secretKeys.has(k));
    return id ? [id, secretKeys.get(id)] : null;
  },
  cacheSecretStorageKey: (id, _info, key) => secretKeys.set(id, key),
};
const need = () => {
  if (!client) throw new Error("not signed in");
  return client;
};

function describe(event) {
  return {
    event_id: event.getId(),
    type: event.getType(),
    sender: event.getSender(),
    content: event.getContent(),
    encrypted: event.isEncrypted(),
  };
}

const unpadded = (buffer) => buffer.toString("base64").replace(/=+$/, "");

// An encrypted attachment as the Matrix specification describes it.
async function uploadFile({ base64 }) {
  const c = need();
  const key = randomBytes(32);
  const iv = Buffer.concat([randomBytes(8), Buffer.alloc(8)]);
  const cipher = createCipheriv("aes-256-ctr", key, iv);
  const ciphertext = Buffer.concat([cipher.update(Buffer.from(base64, "base64")), cipher.final()]);
  const res = await fetch(`${baseUrl}/_matrix/media/v3/upload`, {
    method: "POST",
    headers: { Authorization: `Bearer ${c.getAccessToken()}`, "Content-Type": "application/octet-stream" },
    body: ciphertext,
  });
  const body = await res.json();
  if (!res.ok) throw new Error(`upload: ${res.status} ${JSON.stringify(body)}`);
  return {
    file: {
      url: body.content_uri,
      key: { kty: "oct", key_ops: ["encrypt", "decrypt"], alg: "A256CTR", k: key.toString("base64url"), ext: true },
      iv: unpadded(iv),
      hashes: { sha256: unpadded(createHash("sha256").update(ciphertext).digest()) },
      v: "v2",
    },
  };
}

async function downloadFile({ file }) {
  const c = need();
  const [server, media] = file.url.slice("mxc://".length).split("/");
  let res = await fetch(`${baseUrl}/_matrix/client/v1/media/download/${server}/${media}`, {
    headers: { Authorization: `Bearer ${c.getAccessToken()}` },
  });
  // A server from before authenticated media knows only the older path.
  if (res.status === 404 && (await res.clone().json().catch(() => ({}))).errcode === "M_UNRECOGNIZED") {
    res = await fetch(`${baseUrl}/_matrix/media/v3/download/${server}/${media}`);
  }
  if (!res.ok) throw new Error(`download: ${res.status}`);
  const ciphertext = Buffer.from(await res.arrayBuffer());
  if (unpadded(createHash("sha256").update(ciphertext).digest()) !== file.hashes.sha256.replace(/=+$/, "")) {
    throw new Error("hash mismatch");
  }
  const decipher = createDecipheriv("aes-256-ctr", Buffer.from(file.key.k, "base64url"), Buffer.from(file.iv, "base64"));
  return { base64: Buffer.concat([decipher.update(ciphertext), decipher.final()]).toString("base64") };
}

// The Matrix key export format: PBKDF2-SHA-512 keys, AES-256-CTR and an
// HMAC-SHA-256 over version, salt, IV, rounds and ciphertext, armoured.
async function exportKeys({ passphrase, rounds }) {
  const plain = Buffer.from(await need().getCrypto().exportRoomKeysAsJson());
  const n = rounds ?? 1000;
  const salt = randomBytes(16);
  const iv = randomBytes(16);
  iv[8] &= 0x7f;
  const keys = pbkdf2Sync(passphrase, salt, n, 64, "sha512");
  const cipher = createCipheriv("aes-256-ctr", keys.subarray(0, 32), iv);
  const ciphertext = Buffer.concat([cipher.update(plain), cipher.final()]);
  const roundsBytes = Buffer.alloc(4);
  roundsBytes.writeUInt32BE(n);
  const body = Buffer.concat([Buffer.from([1]), salt, iv, roundsBytes, ciphertext]);
  const mac = createHmac("sha256", keys.subarray(32)).update(body).digest();
  const b64 = Buffer.concat([body, mac]).toString("base64");
  const lines = b64.match(/.{1,96}/g).join("\n");
  return { file: `-----BEGIN MEGOLM SESSION DATA-----\n${lines}\n-----END MEGOLM SESSION DATA-----\n` };
}

const ops = {
  uploadFile,
  exportKeys,
  downloadFile,
  register: ({ username, password, token }) => register(username, password, token, baseUrl),
  login: async ({ username, password, autoJoin }) => {
    client = await startPeer(username, password, baseUrl, { cryptoCallbacks });
    client.on(sdk.ClientEvent.ToDeviceEvent, (event) =>
      toDevice.push({ sender: event.getSender(), type: event.getType(), content: event.getContent() }));
    if (autoJoin) {
      client.on(sdk.RoomMemberEvent.Membership, (_e, member) => {
        if (member.userId === client.getUserId() && member.membership === "invite") client.joinRoom(member.roomId);
      });
    }
    return { user_id: client.getUserId(), device_id: client.getDeviceId() };
  },
  createRoom: ({ options }) => need().createRoom(options ?? {}),
  // The peer's own membership in a room as its client knows it, once it
  // knows the room (waits up to timeoutMs).
  membership: ({ room, timeoutMs }) =>
    waitFor("room", timeoutMs ?? 20000, async () => need().getRoom(room)?.getMyMembership() ?? null),
  join: async ({ room }) => {
    await need().joinRoom(room);
    return {};
  },
  invite: async ({ room, user }) => {
    await need().invite(room, user);
    return {};
  },
  send: ({ room, content, type }) => need().sendEvent(room, type ?? "m.room.message", content),
  waitEvent: ({ room, type, sender, body, timeoutMs }) =>
    waitFor("event", timeoutMs ?? 20000, async () => {
      const events = need().getRoom(room)?.getLiveTimeline().getEvents() ?? [];
      for (const event of events) {
        await need().decryptEventIfNeeded(event);
        if (event.isDecryptionFailure()) continue;
        if (type && event.getType() !== type) continue;
        if (sender && event.getSender() !== sender) continue;
        if (body !== undefined && event.getContent().body !== body) continue;
        return describe(event);
      }
      return null;
    }),
  waitEncrypted: ({ room, timeoutMs }) =>
    waitFor("room encryption", timeoutMs ?? 20000, async () =>
      (await need().getCrypto().isEncryptionEnabledInRoom(room)) ? {} : null),
  events: async ({ room }) => {
    const out = [];
    for (const event of need().getRoom(room)?.getLiveTimeline().getEvents() ?? []) {
      await need().decryptEventIfNeeded(event);
      out.push({
        event_id: event.getId(),
        type: event.getType(),
        sender: event.getSender(),
        content: event.getOriginalContent(),
        encrypted: event.isEncrypted(),
        undecryptable: event.isDecryptionFailure(),
        redacted: event.isRedacted(),
      });
    }
    return out;
  },
  device: async () => {
    const c = need();
    const keys = await c.getCrypto().getOwnDeviceKeys();
    return { user_id: c.getUserId(), device_id: c.getDeviceId(), ed25519: keys.ed25519, curve25519: keys.curve25519 };
  },
  // Cross-signing keys behind the password prompt; answers the master key.
  bootstrapCrossSigning: async ({ password }) => {
    const c = need();
    await c.getCrypto().bootstrapCrossSigning({
      authUploadDeviceSigningKeys: (makeRequest) =>
        makeRequest({ type: "m.login.password", identifier: { type: "m.id.user", user: c.getUserId() }, password }),
    });
    return { master: await c.getCrypto().getCrossSigningKeyId() };
  },
  toDevice: async ({ type }) => toDevice.filter((event) => type === undefined || event.type === type),
  setUpRecovery: async ({ password }) => {
    const c = need();
    const crypto = c.getCrypto();
    await crypto.bootstrapCrossSigning({
      authUploadDeviceSigningKeys: (makeRequest) =>
        makeRequest({ type: "m.login.password", identifier: { type: "m.id.user", user: c.getUserId() }, password }),
    });
    let generated = null;
    await crypto.bootstrapSecretStorage({
      createSecretStorageKey: async () => (generated = await crypto.createRecoveryKeyFromPassphrase()),
      setupNewSecretStorage: true,
      setupNewKeyBackup: true,
    });
    return { recoveryKey: generated.encodedPrivateKey, version: await crypto.getActiveSessionBackupVersion() };
  },
  backedUpSessions: async () => {
    const c = need();
    const version = await c.getCrypto().getActiveSessionBackupVersion();
    if (!version) return 0;
    const answer = await c.http.authedRequest("GET", "/room_keys/keys", { version });
    let count = 0;
    for (const room of Object.values(answer.rooms ?? {})) count += Object.keys(room.sessions ?? {}).length;
    return count;
  },
  blacklistUnverified: async ({ value }) => {
    need().getCrypto().globalBlacklistUnverifiedDevices = Boolean(value);
    return {};
  },
  sendToDevice: async ({ type, messages }) => {
    const txn = `peer${Date.now()}.${Math.random().toString(36).slice(2)}`;
    await need().http.authedRequest("PUT", `/sendToDevice/${encodeURIComponent(type)}/${txn}`, undefined, { messages });
    return {};
  },
  // Ends this device's session on the server: its device and keys go.
  logout: async () => {
    const c = need();
    c.stopClient();
    await c.logout(true);
    return {};
  },
  stop: async () => {
    client?.stopClient();
    return {};
  },
};

const write = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");
const lines = createInterface({ input: process.stdin });
let queue = Promise.resolve();
lines.on("line", (line) => {
  queue = queue.then(async () => {
    let request;
    try {
      request = JSON.parse(line);
    } catch {
      write({ id: null, error: "invalid request" });
      return;
    }
    const op = ops[request?.op];
    if (!op) {
      write({ id: request?.id ?? null, error: "unknown op" });
      return;
    }
    try {
      write({ id: request.id, value: (await op(request)) ?? null });
    } catch (err) {
      write({ id: request.id, error: String(err?.message ?? err) });
    }
    if (request.op === "stop") process.exit(0);
  });
});
lines.on("close", () => queue.then(() => {
  client?.stopClient();
  process.exit(0);
}));
