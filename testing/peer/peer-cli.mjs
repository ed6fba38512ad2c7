// A peer user driven over JSON lines, for tests written in other languages.
//   NODE_EXTRA_CA_CERTS=<test CA> node peer-cli.mjs --base-url https://127.0.0.1:<port>
// Each input line {"id", "op", ...} gets one output line {"id", "value"} or
// {"id", "error"}. Ops: register {username, password, token}; login
// {username, password, autoJoin?}; createRoom {options}; join {room};
// invite {room, user}; send {room, content, type?}; waitEvent {room, type?,
// sender?, body?, timeoutMs?}; waitEncrypted {room, timeoutMs?}; events {room}
// (every event of the live timeline as sent, decrypted where it can be);
// device; bootstrapCrossSigning {password}; stop. The process ends after
// "stop" or when its input closes.
import { createInterface } from "node:readline";
import { register, startPeer, waitFor, sdk } from "./peer.mjs";

const args = process.argv.slice(2);
const baseUrl = args[args.indexOf("--base-url") + 1];
if (args.indexOf("--base-url") < 0 || !baseUrl) {
  console.error("usage: node peer-cli.mjs --base-url <homeserver URL>");
  process.exit(2);
}

let client = null;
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

const ops = {
  register: ({ username, password, token }) => register(username, password, token, baseUrl),
  login: async ({ username, password, autoJoin }) => {
    client = await startPeer(username, password, baseUrl);
    if (autoJoin) {
      client.on(sdk.RoomMemberEvent.Membership, (_e, member) => {
        if (member.userId === client.getUserId() && member.membership === "invite") client.joinRoom(member.roomId);
      });
    }
    return { user_id: client.getUserId(), device_id: client.getDeviceId() };
  },
  createRoom: ({ options }) => need().createRoom(options ?? {}),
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
