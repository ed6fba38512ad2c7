// The demo accounts of the local homeserver that scripts/run starts.
//   NODE_EXTRA_CA_CERTS=<its CA> node demo.mjs <command> --data-dir <its data folder>
// Commands:
//   probe     exits 0 when the server of <data>/info.json answers
//   seed      makes (once) two accounts and an encrypted one-to-one chat between
//             them, then prints the accounts and their passwords
//   messages  waits until one of the two accounts signs in from a client with
//             end-to-end encryption, then sends it a few encrypted messages from
//             the other account's own short-lived matrix-js-sdk device (once)
// The accounts, their random passwords and the chat are kept in
// <data>/demo.json (0600); nothing is made twice.
import { randomBytes } from "node:crypto";
import { existsSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const args = process.argv.slice(2);
const command = args[0];
const dataDir = args[args.indexOf("--data-dir") + 1];
if (!["probe", "seed", "messages"].includes(command) || args.indexOf("--data-dir") < 0 || !dataDir) {
  console.error("usage: node demo.mjs probe|seed|messages --data-dir <folder>");
  process.exit(2);
}

const ACCOUNTS = [
  { username: "anna", displayname: "Анна" },
  { username: "boris", displayname: "Борис" },
];
// What the first of them to sign in gets from the other.
const MESSAGES = [
  "Привет! Это демо-чат на локальном сервере.",
  "Сообщения здесь зашифрованы сквозным шифрованием: сервер хранит только шифротекст.",
  "Открой второе окно командой scripts/run --second и ответь мне оттуда.",
];

const demoFile = join(dataDir, "demo.json");
const info = () => JSON.parse(readFileSync(join(dataDir, "info.json"), "utf8"));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function readDemo() {
  return existsSync(demoFile) ? JSON.parse(readFileSync(demoFile, "utf8")) : null;
}

function writeDemo(demo) {
  const tmp = `${demoFile}.tmp`;
  writeFileSync(tmp, JSON.stringify(demo, null, 2) + "\n", { mode: 0o600 });
  renameSync(tmp, demoFile);
}

// Easy to type, about 80 bits.
function password() {
  const alphabet = "abcdefghijkmnpqrstuvwxyz23456789";
  const bytes = randomBytes(16);
  let out = "";
  for (let i = 0; i < 16; i++) out += alphabet[bytes[i] % alphabet.length] + (i % 4 === 3 && i < 15 ? "-" : "");
  return out;
}

async function call(method, path, body, token) {
  const res = await fetch(`${info().base_url}${path}`, {
    method,
    headers: { "Content-Type": "application/json", ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {}
  return { status: res.status, json };
}

async function control(method, path, body) {
  const answer = await call(method, `/_kiv_test/${path}`, body, info().admin_token);
  if (answer.status !== 200 && answer.status !== 404) {
    throw new Error(`control ${path}: ${answer.status} ${JSON.stringify(answer.json)}`);
  }
  return answer;
}

const userId = (username) => `@${username}:${info().server_name}`;

// A standard registration with a one-time invite code, then the display
// name through a sign-in that is signed out again, so no device stays.
async function createAccount(account, pw) {
  const { register } = await import("./peer.mjs");
  const token = `demo-${randomBytes(12).toString("hex")}`;
  await control("PUT", "registration", { tokens: { [token]: 1 } });
  await register(account.username, pw, token, info().base_url);
  const login = await call("POST", "/_matrix/client/v3/login", {
    type: "m.login.password",
    identifier: { type: "m.id.user", user: account.username },
    password: pw,
  });
  if (login.status !== 200) throw new Error(`sign-in of ${account.username}: ${login.status}`);
  const token2 = login.json.access_token;
  await call("PUT", `/_matrix/client/v3/profile/${encodeURIComponent(userId(account.username))}/displayname`,
    { displayname: account.displayname }, token2);
  await call("POST", "/_matrix/client/v3/logout", {}, token2);
}

async function seed() {
  let demo = readDemo();
  const fresh = !demo;
  if (!demo) {
    demo = { accounts: ACCOUNTS.map((a) => ({ ...a, password: password() })), room_id: null, messages_sent: false };
  }
  for (const account of demo.accounts) {
    const known = await control("GET", `users/${encodeURIComponent(userId(account.username))}`);
    if (known.status === 200) {
      if (fresh) {
        throw new Error(`${userId(account.username)} exists but ${demoFile} is gone; remove ${dataDir} to start over`);
      }
      continue;
    }
    await createAccount(account, account.password);
  }
  if (fresh) writeDemo(demo);

  const [a, b] = demo.accounts.map((account) => userId(account.username));
  if (!demo.room_id || (await control("GET", `rooms/${encodeURIComponent(demo.room_id)}`)).status !== 200) {
    const made = await control("POST", "rooms", {
      creator: a,
      preset: "trusted_private_chat",
      is_direct: true,
      invite: [b],
      initial_state: [{ type: "m.room.encryption", state_key: "", content: { algorithm: "m.megolm.v1.aes-sha2" } }],
    });
    demo.room_id = made.json.room_id;
    await control("POST", `rooms/${encodeURIComponent(demo.room_id)}/membership`, { user_id: b, membership: "join" });
    await control("POST", `users/${encodeURIComponent(a)}/account_data`, { type: "m.direct", content: { [b]: [demo.room_id] } });
    await control("POST", `users/${encodeURIComponent(b)}/account_data`, { type: "m.direct", content: { [a]: [demo.room_id] } });
    demo.messages_sent = false;
    writeDemo(demo);
  }

  console.log(fresh ? "Demo accounts (made now):" : "Demo accounts:");
  demo.accounts.forEach((account, i) => {
    console.log(`  ${account.username.padEnd(8)} password ${account.password}${i === 1 ? "   (scripts/run --second)" : ""}`);
  });
}

// The accounts' devices that have published encryption keys.
async function keyedDevices(username) {
  const user = await control("GET", `users/${encodeURIComponent(userId(username))}`);
  if (user.status !== 200) return [];
  return Object.entries(user.json.devices ?? {})
    .filter(([, device]) => device.keys && (device.one_time_keys > 0 || device.fallback_keys?.length > 0))
    .map(([id]) => id);
}

async function alreadySent(demo) {
  const room = await control("GET", `rooms/${encodeURIComponent(demo.room_id)}`);
  return room.status === 200 && room.json.events.some((e) => e.type === "m.room.encrypted");
}

async function messages() {
  const demo = readDemo();
  if (!demo?.room_id || demo.messages_sent) return;
  if (await alreadySent(demo)) {
    writeDemo({ ...demo, messages_sent: true });
    return;
  }
  let receiver = -1;
  while (receiver < 0) {
    for (let i = 0; i < demo.accounts.length && receiver < 0; i++) {
      if ((await keyedDevices(demo.accounts[i].username)).length > 0) receiver = i;
    }
    if (receiver < 0) await sleep(1000);
  }
  const { startPeer, waitFor } = await import("./peer.mjs");
  const sender = demo.accounts[1 - receiver];
  const client = await startPeer(sender.username, sender.password, info().base_url);
  try {
    await waitFor("the chat's encryption", 30000, async () =>
      (await client.getCrypto().isEncryptionEnabledInRoom(demo.room_id)) ? true : null);
    for (const body of MESSAGES) {
      await client.sendEvent(demo.room_id, "m.room.message", { msgtype: "m.text", body });
    }
    writeDemo({ ...demo, messages_sent: true });
  } finally {
    // The sending device goes again: the chat stays between the two windows.
    client.stopClient();
    await client.logout(true).catch(() => {});
  }
}

async function probe() {
  const answer = await call("GET", "/_matrix/client/versions");
  if (answer.status !== 200) throw new Error(`status ${answer.status}`);
}

try {
  await { probe, seed, messages }[command]();
  process.exit(0);
} catch (err) {
  if (command !== "probe") console.error(`demo ${command}: ${err?.message ?? err}`);
  process.exit(1);
}
